/*
 * Turns what a report tells of a machine into the survey's facet values. The brand and locale
 * texts are cut down first, MachineFacts::TakeNewer then lays one report's facts over another's,
 * and FacetValues at last gives one text for each facet. The functions keep no state, and an
 * absent fact passes through as nothing until FacetValues has to write it as a text.
 */
#include "Facets.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Upper(std::string_view text)
{
    // toupper is undefined for a negative value, which a plain char above 127 can be, hence the
    // cast to unsigned char.
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with)
{
    // The search goes on behind the text just put in, so a replacement is not searched again. An
    // empty what would match without end.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

template <class T> void Take(std::optional<T>& mine, const std::optional<T>& newer)
{
    if (newer) mine = newer;
}

}  // namespace

void MachineFacts::TakeNewer(const MachineFacts& newer)
{
    Take(osName, newer.osName);
    Take(osBits, newer.osBits);
    Take(processor, newer.processor);
    Take(processorMaker, newer.processorMaker);
    Take(memoryBytes, newer.memoryBytes);
    Take(screenWidth, newer.screenWidth);
    Take(screenHeight, newer.screenHeight);
    Take(windowed, newer.windowed);
    Take(locale, newer.locale);
    Take(language, newer.language);
}

std::optional<std::string> ProcessorModel(const std::optional<std::string>& brand)
{
    // "Intel(R) Core(TM) i5" gives "Intel Core i5". A brand of nothing but spaces gives no model.
    if (!brand) return std::nullopt;
    std::string model = *brand;
    ReplaceAll(model, "(R)", "");
    ReplaceAll(model, "(TM)", "");
    ReplaceAll(model, "  ", " ");
    const auto first = model.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    return model.substr(first, model.find_last_not_of(' ') - first + 1);
}

std::optional<std::string> ProcessorMaker(const std::optional<std::string>& brand)
{
    if (!brand || brand->empty()) return std::nullopt;
    const std::string upper = Upper(*brand);
    // A word counts wherever it stands in the text, and the first maker that matches wins.
    auto has = [&upper](std::string_view word) { return upper.find(word) != std::string::npos; };
    if (has("INTEL")) return "Intel";
    if (has("AMD")) return "AMD";
    if (has("VIA") || has("CENTAUR") || has("ZHAOXIN")) return "VIA / Zhaoxin";
    if (has("SNAPDRAGON") || has("QUALCOMM")) return "Qualcomm";
    return "other";
}

std::optional<std::string> LocaleName(const std::optional<std::string>& locale)
{
    if (!locale) return std::nullopt;
    // Without a dot, find gives npos and substr keeps the whole text.
    return locale->substr(0, locale->find('.'));
}

std::array<std::string, kFacets.size()> FacetValues(const MachineFacts& facts)
{
    std::string memory;
    if (facts.memoryBytes) {
        constexpr std::int64_t kGiB = 1073741824;
        // Each bound belongs to the bucket below it: exactly 8 GiB stops at index 2, "4 to 8 GiB".
        // Above 64 GiB nothing matches, and the end's index, 6, is the last bucket.
        const std::int64_t bounds[] = {2 * kGiB, 4 * kGiB, 8 * kGiB, 16 * kGiB, 32 * kGiB, 64 * kGiB};
        const auto bucket = std::find_if(std::begin(bounds), std::end(bounds),
                                         [&](std::int64_t bound) { return *facts.memoryBytes <= bound; });
        memory = kMemoryBuckets[static_cast<std::size_t>(bucket - std::begin(bounds))];
    }
    std::string resolution;
    if (facts.screenWidth && facts.screenHeight) {
        resolution = std::to_string(*facts.screenWidth) + "x" + std::to_string(*facts.screenHeight);
    }
    std::string display;
    if (facts.windowed) display = *facts.windowed != 0 ? "windowed" : "full screen";
    // The order must be that of kFacets, since the fold pairs names and values by index.
    return {
        facts.osName.value_or(""),
        facts.osBits ? std::to_string(*facts.osBits) + "-bit" : "",
        facts.processorMaker.value_or(""),
        facts.processor.value_or(""),
        memory,
        resolution,
        display,
        facts.locale.value_or("") + kFacetPartSeparator + facts.language.value_or(""),
    };
}
