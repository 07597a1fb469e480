/*
 * Takes a description apart from the outside in: the maker's word comes off the front, then the
 * build piece is cut out, which leaves name and edition before it and the word width after it. The
 * name comes from a table of prefixes or, failing that, from the build number. A part that isn't
 * recognised leaves its own field empty and the others are still filled, but text without the
 * maker's word gives an empty result.
 */
#include "OsDescription.h"

#include "GroupedNumber.h"

#include <array>

namespace {

struct KnownName {
    std::string_view prefix;  // as the description starts after "Microsoft "
    std::string_view name;
    // Decides the width when the description gives none: true means 32-bit unless the text names
    // x64 or Itanium.
    bool beforeVersion6;
};

// Longer prefixes first where one begins another.
constexpr std::array<KnownName, 10> kNames = {{
    {"Windows Vista ", "Windows Vista", false},
    {"Windows Server 2008 R2 ", "Windows Server 2008 R2", false},
    {"Windows Server 2008 ", "Windows Server 2008", false},
    {"Windows 7 ", "Windows 7", false},
    {"Windows Server 2003 R2, ", "Windows Server 2003 R2", true},
    {"Windows Server 2003, ", "Windows Server 2003", true},
    {"Windows Storage Server 2003", "Windows Storage Server 2003", true},
    {"Windows Home Server", "Windows Home Server", true},
    // The x64 edition of XP names itself whole; the rest stays its edition.
    {"Windows XP ", "Windows XP", true},
    {"Windows 2000 ", "Windows 2000", true},
}};

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == ',')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.remove_suffix(1);
    return text;
}

// The highest threshold reached wins, so the order of the tests matters: 19045 is below 22000 and
// gives "Windows 10". Builds below 9200 get no name here.
std::optional<std::string> NameOfBuild(std::int64_t build)
{
    if (build >= 22000) return "Windows 11";
    if (build >= 10240) return "Windows 10";
    if (build >= 9600) return "Windows 8.1";
    if (build >= 9200) return "Windows 8";
    return std::nullopt;
}

}  // namespace

WindowsVersion ParseOsDescription(std::string_view text)
{
    WindowsVersion version;
    constexpr std::string_view kMaker = "Microsoft ";
    if (!text.starts_with(kMaker)) return version;
    text.remove_prefix(kMaker.size());

    std::string_view middle = text;
    std::string_view tail;
    constexpr std::string_view kBuild = " (build ";
    if (const auto at = text.rfind(kBuild); at != std::string_view::npos) {
        const auto close = text.find(')', at);
        if (close != std::string_view::npos) {
            // A build that doesn't parse stays empty, yet its piece is still cut out and doesn't
            // end up in the edition.
            version.build = ParseGroupedNumber(text.substr(at + kBuild.size(), close - at - kBuild.size()));
            middle = text.substr(0, at);
            tail = text.substr(close + 1);
        }
    }

    // The build piece begins with the space that ends a name such as "Windows 7 ".
    const std::string padded = std::string(middle) + " ";
    // A view into padded, which therefore has to stay alive and unchanged until the edition is
    // copied.
    std::string_view rest = padded;
    bool beforeVersion6 = false;
    for (const KnownName& known : kNames) {
        if (!rest.starts_with(known.prefix)) continue;
        version.name = std::string(known.name);
        beforeVersion6 = known.beforeVersion6;
        rest.remove_prefix(known.prefix.size());
        break;
    }
    // With no known prefix the whole middle is the edition, such as "Professional". Trimming also
    // takes off the added space, so a bare "Windows 7" has no edition.
    if (const std::string_view edition = Trim(rest); !edition.empty()) version.edition = std::string(edition);
    if (!version.name && version.build) version.name = NameOfBuild(*version.build);

    if (tail == ", 64-bit") {
        version.bits = 64;
    } else if (tail == ", 32-bit") {
        version.bits = 32;
    } else if (tail.empty() && version.name) {
        // Searches the whole text, since the word may stand in the name or in the edition. Later
        // versions that name neither keep an empty width.
        const bool wide = text.find("x64") != std::string_view::npos || text.find("Itanium") != std::string_view::npos;
        if (wide) {
            version.bits = 64;
        } else if (beforeVersion6) {
            version.bits = 32;
        }
    }
    return version;
}
