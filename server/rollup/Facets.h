#pragma once
// A machine's facts as its latest report tells them, and the value of each facet of the
// hardware survey that they give. The folder keeps each machine in the set of its value of
// each facet; the dashboard counts those sets' machines within a range.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MachineFacts {
    std::optional<std::string> osName;
    std::optional<std::int64_t> osBits;
    std::optional<std::string> processor;  // the model: the brand text without (R) and (TM)
    std::optional<std::string> processorMaker;
    std::optional<std::int64_t> memoryBytes;
    std::optional<std::int64_t> screenWidth;
    std::optional<std::int64_t> screenHeight;
    std::optional<std::int64_t> windowed;  // 1 windowed, 0 full screen
    std::optional<std::string> locale;  // without its code page
    std::optional<std::string> language;

    // Each fact of newer that it has, else this one's.
    void TakeNewer(const MachineFacts& newer);
    bool operator==(const MachineFacts&) const = default;
};

// The model of a processor's brand text, and its maker; nothing for no text.
std::optional<std::string> ProcessorModel(const std::optional<std::string>& brand);
std::optional<std::string> ProcessorMaker(const std::optional<std::string>& brand);
// German_Germany.1252 -> German_Germany.
std::optional<std::string> LocaleName(const std::optional<std::string>& locale);

// The survey's facets kept as sets, in the answer's order (game_version, the last facet
// of the answer, comes from the days' sets of each version).
constexpr std::array<std::string_view, 8> kFacets = {
    "windows", "bits", "processor_maker", "processor_model", "memory", "resolution", "display", "locale_language",
};
// Separates the locale from the language in a locale_language value.
constexpr char kFacetPartSeparator = '\x1f';

constexpr std::array<std::string_view, 7> kMemoryBuckets = {
    "up to 2 GiB", "2 to 4 GiB", "4 to 8 GiB", "8 to 16 GiB", "16 to 32 GiB", "32 to 64 GiB", "over 64 GiB",
};

// The value of each facet of kFacets, in that order; '' for a fact the machine never told.
std::array<std::string, kFacets.size()> FacetValues(const MachineFacts& facts);
