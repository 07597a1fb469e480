// tallyseed: fills a report database with made-up players, fast (straight into the
// database, in large transactions, not through HTTP), for the dashboard's benchmark and
// demo. Each machine has a Windows, processor, memory, screen and locale of its own
// drawn from plausible shares; it first plays on some day of the range, comes back on a
// few later days, plays one or two sessions a day with a report every five minutes and
// moves on through the chapters. Deterministic for a given --seed. Then it folds them into
// the dashboard's roll-ups, as a server's folder would, so that a server opened on the
// database answers from them at once.
//
//   tallyseed --database FILE|URL --reports N [--days D] [--end YYYY-MM-DD] [--seed S]
#include "Log.h"
#include "dashboard/Filter.h"
#include "rollup/Folder.h"
#include "storage/ReportStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Weights are relative shares: Pick divides by nothing and draws up to their sum, so a table
// needn't add up to 100.
struct Choice {
    const char* text;
    double weight;
};

struct Windows {
    const char* name;
    const char* description;  // as the plug-in writes it, for raw_body
    std::int64_t build;
    double weight;
};

// The end of description also decides the bits: main looks for "32-bit" there. Changing a row, a
// weight or the order in any of these tables changes what a given seed produces.
const Windows kWindows[] = {
    {"Windows 10", "Microsoft Professional (build 19045), 64-bit", 19045, 55},
    {"Windows 11", "Microsoft Professional (build 22631), 64-bit", 22631, 30},
    {"Windows 7", "Microsoft Windows 7 Home Premium Edition Service Pack 1 (build 7601), 64-bit", 7601, 9},
    {"Windows 8.1", "Microsoft Core (build 9600), 64-bit", 9600, 4},
    {"Windows Vista", "Microsoft Windows Vista Home Premium Edition Service Pack 2 (build 6002), 32-bit", 6002, 2},
};

const Choice kProcessors[] = {
    {"Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz", 9},
    {"Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz", 6},
    {"Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz", 7},
    {"Intel(R) Core(TM) i3-7100U CPU @ 2.40GHz", 5},
    {"Intel(R) Core(TM) i7-8750H CPU @ 2.20GHz", 5},
    {"12th Gen Intel(R) Core(TM) i5-12400F", 6},
    {"13th Gen Intel(R) Core(TM) i7-13700K", 4},
    {"Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz", 3},
    {"Intel(R) Pentium(R) CPU G4560 @ 3.50GHz", 2},
    {"Intel(R) Celeron(R) N4020 CPU @ 1.10GHz", 2},
    {"AMD Ryzen 5 3600 6-Core Processor", 10},
    {"AMD Ryzen 5 5600X 6-Core Processor", 8},
    {"AMD Ryzen 7 5800X 8-Core Processor", 6},
    {"AMD Ryzen 7 7800X3D 8-Core Processor", 3},
    {"AMD Ryzen 5 5500U with Radeon Graphics", 4},
    {"AMD FX(tm)-8350 Eight-Core Processor", 2},
    {"AMD Athlon(tm) II X2 250 Processor", 1},
    {"Snapdragon(R) X Elite - X1E78100 - Qualcomm(R) Oryon(TM) CPU", 1},
};

const Choice kMemory[] = {
    // GiB
    {"2", 3}, {"4", 10}, {"8", 33}, {"16", 38}, {"32", 14}, {"64", 2},
};

// Width and height are parsed around the 'x', so every text needs that form.
const Choice kScreens[] = {
    {"1920x1080", 58}, {"2560x1440", 12}, {"1366x768", 8},   {"1536x864", 5},  {"3840x2160", 4},
    {"1440x900", 3},   {"1600x900", 3},   {"1280x720", 1.5}, {"2560x1080", 1}, {"3440x1440", 1},
    {"1280x1024", 1},  {"1680x1050", 1},  {"1024x768", 0.5},
};

struct Locale {
    const char* locale;
    const char* language;  // chosen in the launcher
    double weight;
};

// main reads the code page from the digits after the last dot, so every locale must end in them.
const Locale kLocales[] = {
    {"English_United States.1252", "en", 30},
    {"Spanish_Spain.1252", "es", 14},
    {"Spanish_Mexico.1252", "es", 8},
    {"German_Germany.1252", "en", 8},
    {"French_France.1252", "en", 6},
    {"Chinese (Simplified)_China.936", "nz", 12},
    {"Russian_Russia.1251", "en", 6},
    {"Portuguese_Brazil.1252", "es", 4},
    {"Chinese (Traditional)_Taiwan.950", "nz", 3},
    {"English_United Kingdom.1252", "en", 5},
    {"Spanish_Argentina.1252", "en", 2},
    {"Japanese_Japan.932", "en", 2},
};

// Draws a point on the line of all weights and walks along it until the point is used up. In
// kMemory, whose weights add up to 100, a draw of 20 goes to 17, 7 and then -26, which picks "8".
// The first choice is the fallback if rounding leaves something over at the end.
template <class T, std::size_t N> const T& Pick(std::mt19937_64& random, const T (&choices)[N])
{
    double total = 0;
    for (const T& choice : choices) total += choice.weight;
    double at = std::uniform_real_distribution<double>(0, total)(random);
    for (const T& choice : choices) {
        if ((at -= choice.weight) <= 0) return choice;
    }
    return choices[0];
}

// windows and locale point into the constant tables above, so a Machine can be copied and moved
// freely.
struct Machine {
    std::string hash;
    const Windows* windows;
    int bits;
    std::string processor;
    std::int64_t memory;
    int width;
    int height;
    bool windowed;
    const Locale* locale;
    bool updatesLate;
};

// One report to be, kept small because all of them are in memory at once. machine is an index and
// not a pointer, since the vector of machines moves as it grows.
struct Event {
    std::int64_t at;
    std::uint32_t machine;
    std::uint8_t chapter;
    std::uint8_t kind;  // 0: a chapter's start, 1: Tick
};

// dayIndex counts from the first day of the range. Over 90 days, 1.1 starts on day 45 and 1.2 on
// day 76; a machine that updates late runs 9 days behind, so on day 50 it still has 1.0.
std::string VersionOn(std::int64_t dayIndex, std::int64_t days, bool late)
{
    const std::int64_t lag = late ? days / 10 : 0;
    if (dayIndex - lag < days / 2) return "1.0";
    if (dayIndex - lag < days * 85 / 100) return "1.1";
    return "1.2";
}

void Usage()
{
    std::cerr << "usage: tallyseed --database FILE|URL --reports N [--days D] [--end YYYY-MM-DD] [--seed S]\n";
}

}  // namespace

// Makes all play up in memory first, machine by machine, then sorts it by time, stores it in
// batches and folds it. All random draws come from one generator in a fixed program flow, so a
// draw added or removed shifts everything after it.
int main(int argc, char** argv)
{
    std::string location;
    std::int64_t wanted = 0;
    std::int64_t days = 90;
    std::int64_t endDay = Today();
    std::uint64_t seed = 1;
    // Flags are read in pairs with their values; a last flag without one is skipped here and
    // caught by the argc test below.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--database") {
            location = value;
        } else if (flag == "--reports") {
            wanted = std::stoll(value);
        } else if (flag == "--days") {
            days = std::stoll(value);
        } else if (flag == "--end") {
            const auto day = ParseDay(value);
            if (!day) {
                Usage();
                return 2;
            }
            endDay = *day;
        } else if (flag == "--seed") {
            seed = std::stoull(value);
        } else {
            Usage();
            return 2;
        }
    }
    // The program name plus whole pairs makes argc odd, so an even argc means a flag has no value.
    if (location.empty() || wanted <= 0 || days <= 0 || argc % 2 == 0) {
        Usage();
        return 2;
    }

    const auto started = std::chrono::steady_clock::now();
    std::mt19937_64 random(seed);
    auto uniform = [&random](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    // Both ends count: 90 days up to endDay start 89 days before it. endMs is the first moment
    // after the range.
    const std::int64_t firstDay = endDay - days + 1;
    const std::int64_t endMs = (endDay + 1) * kDayMs;
    std::vector<Machine> machines;
    std::vector<Event> events;
    events.reserve(static_cast<std::size_t>(wanted));
    // Play that would fall after the range's end does not happen.
    auto happen = [&events, endMs](const Event& event) {
        if (event.at < endMs) events.push_back(event);
    };
    // Adds whole machines until there are enough reports. Each one starts within the range and
    // before 20:00 on its day, so it brings at least one event and the loop ends.
    while (static_cast<std::int64_t>(events.size()) < wanted) {
        Machine machine;
        char hash[40];
        // Two 64-bit numbers as 16 hex digits each: 32 characters and the closing null fit into
        // hash.
        std::snprintf(hash, sizeof hash, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
        machine.hash = hash;
        machine.windows = &Pick(random, kWindows);
        // 32 bits if the description says so, and for about 4 in 100 of the others.
        machine.bits = std::string(machine.windows->description).ends_with("32-bit") || uniform(0, 1) < 0.04 ? 32 : 64;
        machine.processor = Pick(random, kProcessors).text;
        // What Windows reports is a little less than the modules hold.
        machine.memory =
            std::stoll(Pick(random, kMemory).text) * 1073741824LL - static_cast<std::int64_t>(uniform(0, 3e8));
        const std::string screen = Pick(random, kScreens).text;
        machine.width = std::stoi(screen.substr(0, screen.find('x')));
        machine.height = std::stoi(screen.substr(screen.find('x') + 1));
        machine.windowed = uniform(0, 1) < 0.22;
        machine.locale = &Pick(random, kLocales);
        machine.updatesLate = uniform(0, 1) < 0.25;
        // Taken before the push, so it is the place this machine gets.
        const auto index = static_cast<std::uint32_t>(machines.size());
        machines.push_back(machine);

        // More new players in the first weeks after release.
        const double spread = uniform(0, 1);
        // Squaring pulls the days forward: a spread of 0.5 gives 0.25 of the range, day 22 of 90,
        // so half of the machines start in the first quarter.
        std::int64_t day = firstDay + static_cast<std::int64_t>(spread * spread * static_cast<double>(days));
        int chapter = 1;
        // At least one day; the exponential part has a mean of about 2.2 before it is cut to a
        // whole number, so most machines play few days and a few play many.
        const int playDays = 1 + static_cast<int>(std::exponential_distribution<double>(0.45)(random));
        for (int played = 0; played < playDays && day <= endDay; ++played) {
            const int sessions = uniform(0, 1) < 0.3 ? 2 : 1;
            // Starts between 8:00 and 20:00, in milliseconds since the epoch.
            std::int64_t at = day * kDayMs + static_cast<std::int64_t>(uniform(8, 20) * 3600000);
            for (int s = 0; s < sessions; ++s) {
                // The median is e to the 3.6, about 37 minutes; the clamp cuts off the long tail
                // at five hours.
                const double minutes = std::clamp(std::lognormal_distribution<double>(3.6, 0.7)(random), 2.0, 300.0);
                const std::int64_t end = at + static_cast<std::int64_t>(minutes * 60000);
                // Every session opens with a chapter report, also when it goes on in the chapter
                // of the last one: chapter lives outside both loops.
                happen({at, index, static_cast<std::uint8_t>(chapter), 0});
                // The first tick comes five minutes in, so a session of 12 minutes has ticks at 5
                // and 10, and one under 5 minutes has none.
                for (std::int64_t tick = at + 300000; tick <= end; tick += 300000) {
                    happen({tick, index, static_cast<std::uint8_t>(chapter), 1});
                    // A chapter takes about an hour and a half.
                    if (chapter < 8 && uniform(0, 1) < 0.055) {
                        // At 0.055 a tick, a chapter lasts about 18 ticks, or 91 minutes. Chapter
                        // 8 is the last, and the ticks go on in it.
                        ++chapter;
                        // One second after the tick, so that the sort by time keeps the new
                        // chapter behind it.
                        happen({tick + 1000, index, static_cast<std::uint8_t>(chapter), 0});
                    }
                }
                at = end + static_cast<std::int64_t>(uniform(1, 4) * 3600000);
            }
            // Moves on by at least one day, so no play day comes twice for a machine.
            day += 1 + static_cast<std::int64_t>(std::exponential_distribution<double>(0.4)(random));
        }
    }
    // Must come before the sort: here the surplus at the end belongs to the last machine alone.
    // After sorting, the cut would take the newest reports of all machines and leave the end of
    // the range thin.
    if (static_cast<std::int64_t>(events.size()) > wanted) events.resize(static_cast<std::size_t>(wanted));
    // Stored in the order they arrive, as the server would.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

    ReportStore database(location);
    // The schema has to exist before partitions are made, and the partitions cover every day that
    // the events can fall on.
    database.Migrate();
    database.MakePartitions(firstDay, endDay);
    constexpr std::size_t kBatch = 20000;
    std::vector<Report> batch;
    batch.reserve(kBatch);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        const Machine& machine = machines[event.machine];
        Report report;
        // The made-up time, not the time of storing.
        report.receivedAtMs = event.at;
        report.machineHash = machine.hash;
        report.chapter = std::to_string(event.chapter);
        report.language = machine.locale->language;
        report.gameVersion = VersionOn(event.at / kDayMs - firstDay, days, machine.updatesLate);
        report.message = event.kind == 0 ? "Chapter " + *report.chapter : "Tick";
        // Now and then an error instead, one text per version (1.2's is new with it), picked
        // from the time so that the random sequence stays as it was.
        if (event.kind == 0 && event.chapter == 3 && event.at / 1000 % 4 == 0) {
            // The test above takes chapter 3 starts whose whole second divides by 4, about one in
            // four.
            report.message = *report.gameVersion == "1.2" ? "Error: save slot 2 could not be read (code 5)"
                                                          : "Error: the door of chapter 3 did not open";
        }
        report.device = "windows";
        report.windowed = machine.windowed;
        report.os.name = machine.windows->name;
        report.os.build = machine.windows->build;
        report.os.bits = machine.bits;
        report.osDescription = machine.windows->description;
        report.processor = machine.processor;
        report.memoryBytes = machine.memory;
        report.screenWidth = machine.width;
        report.screenHeight = machine.height;
        report.locale = machine.locale->locale;
        const std::string& locale = *report.locale;
        // For "English_United States.1252" this gives 1252.
        report.codePage = std::stoi(locale.substr(locale.rfind('.') + 1));
        // Built last, since it repeats the message and version set above. Nothing is escaped, so
        // the texts in the tables must stay free of quotes and backslashes for this to be valid
        // JSON.
        report.rawBody = "{ \"capitulo\": \"" + *report.chapter + "\", \"dispositivo\": \"windows\", \"hash\": \""
            + machine.hash + "\", \"idioma\": \"" + *report.language + "\", \"idioma_os\": \"" + locale
            + "\", \"memoria\": \"" + std::to_string(machine.memory) + "\", \"message\": \"" + *report.message
            + "\", \"procesador\": \"" + machine.processor + "\", \"resolucion\": \"" + std::to_string(machine.width)
            + "x" + std::to_string(machine.height) + "\", \"sistema\": \"" + machine.windows->description
            + "\", \"version\": \"" + *report.gameVersion + "\", \"windowed\": \"" + (machine.windowed ? "1" : "0")
            + "\" }";
        batch.push_back(std::move(report));
        // Full batches and the rest at the end: 45000 events are stored as 20000, 20000 and 5000.
        if (batch.size() == kBatch || i + 1 == events.size()) {
            database.Store(batch, {});
            batch.clear();
        }
    }
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::fprintf(stderr, "tallyseed: %s of %s over %s up to %s stored in %.1f s\n",
                 Counted(events.size(), "report", "reports").c_str(),
                 Counted(machines.size(), "machine", "machines").c_str(), Counted(days, "day", "days").c_str(),
                 DayText(endDay).c_str(), since(started));
    const auto folding = std::chrono::steady_clock::now();
    SqlOptions options;
    options.location = location;
    options.statementTimeout = std::chrono::minutes(10);
    // CatchUp wants the folder's lock or a database of its own. No lock is taken here, so no
    // server should be folding this database meanwhile.
    const auto db = OpenSqlConnection(options);
    // With no onChunk it runs through to the target. Larger chunks than the folder's mean that a
    // day's sets are rewritten less often.
    const std::int64_t folded = CatchUp(*db, 50000);
    std::fprintf(stderr, "tallyseed: %s folded into the roll-ups in %.1f s\n",
                 Counted(folded, "report", "reports").c_str(), since(folding));
    return 0;
}
