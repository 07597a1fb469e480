/*
 * Makes random histories from a seed and puts them into words. Generate draws the settings, the
 * reports stored beforehand and the steps from one Dice, so the order of the draws is part of what
 * a seed means: a draw added, removed or moved changes those after it. Posts hold only indexes
 * into the pools; BodyOf turns one into the JSON body of a report, and Describe prints a whole
 * history for a failure's message. Nothing here talks to a server.
 */
#include "History.h"

#include "dashboard/Filter.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

namespace history {

const std::vector<std::string> kGames = {"", "beta"};
const std::vector<std::string> kVersions = {"1.0", "1.1", "2.0", ""};
const std::vector<std::string> kChapters = {"1", "2", "3", "10", "epilogue", ""};
// The empty text stands here twice, so two posts in six carry no message.
const std::vector<std::string> kMessages = {
    "", "", "Tick", "Crash in chapter 3", "privacy request 7K3F", "a, \"quoted\" text"};

namespace {

constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Escapes only quotes and backslashes, which is enough while the pools hold no control characters;
// a text with a line break would make the JSON invalid.
std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const char* const kSystems[] = {"Microsoft Windows 10 Pro (build 19045), 64-bit",
                                "Microsoft Windows 7 Ultimate Edition (build 7601), 32-bit",
                                "Microsoft Windows 11 Home (build 22631), 64-bit"};
const char* const kProcessors[] = {"Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz", "AMD Ryzen 5 3600 6-Core Processor",
                                   "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"};
const char* const kMemories[] = {"2147483648", "8589934592", "17179869184"};
const char* const kScreens[] = {"1920x1080", "1366x768", "2560x1440"};
const char* const kLocales[] = {"German_Germany.1252", "Spanish_Spain.1252", "English_United States.1252"};
const char* const kLanguages[] = {"es", "en", "de"};

class Dice {
public:
    explicit Dice(std::uint64_t seed) : engine_(seed) {}
    // Takes the remainder itself instead of a standard distribution, whose results may differ
    // between libraries; the engine's own sequence is fixed by the C++ standard. The bound n has
    // to be above zero.
    int Below(int n) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(n)); }
    bool Chance(int percent) { return Below(100) < percent; }
    // Both ends are included: Between(2, 6) draws from five values.
    std::int64_t Between(std::int64_t low, std::int64_t high)
    {
        return low + static_cast<std::int64_t>(engine_() % static_cast<std::uint64_t>(high - low + 1));
    }

private:
    std::mt19937_64 engine_;
};

Post RandomPost(Dice& dice, int machine)
{
    Post post;
    post.machine = machine;
    post.game = dice.Chance(70) ? 0 : 1;
    post.version = dice.Below(static_cast<int>(kVersions.size()));
    post.chapter = dice.Below(static_cast<int>(kChapters.size()));
    post.message = dice.Below(static_cast<int>(kMessages.size()));
    // Most machines keep their hardware; now and then one tells another.
    post.facts = dice.Chance(85) ? 0 : dice.Below(kFactVariants);
    return post;
}

int RandomMachine(Dice& dice)
{
    // Five in a hundred posts carry no hash.
    return dice.Chance(5) ? -1 : dice.Below(kMachines);
}

// Several distinct machines.
std::vector<Post> RandomBurst(Dice& dice, int without)
{
    std::vector<Post> posts;
    const int count = static_cast<int>(dice.Between(2, 6));
    // Walks the machine numbers upwards from a random one and wraps round, at most one lap, so no
    // machine comes twice. With 8 machines, one left out and at most 6 wanted, the lap always
    // suffices.
    for (int machine = dice.Below(kMachines), tries = 0; static_cast<int>(posts.size()) < count && tries < kMachines;
         machine = (machine + 1) % kMachines, ++tries) {
        if (machine != without) posts.push_back(RandomPost(dice, machine));
    }
    return posts;
}

std::string PostText(const Post& post)
{
    std::ostringstream out;
    out << (post.machine < 0 ? std::string("no hash") : "m" + std::to_string(post.machine));
    out << " game=" << JsonText(kGames[post.game]) << " v=" << JsonText(kVersions[post.version])
        << " ch=" << JsonText(kChapters[post.chapter]) << " msg=" << JsonText(kMessages[post.message]);
    if (post.facts != 0) out << " hw=" << post.facts;
    return out.str();
}

// Uses the largest unit that divides the time evenly: two hours read "+2h", ninety minutes
// "+90min", and the step back of a day "-1d".
std::string ClockText(std::int64_t ms)
{
    const std::int64_t size = ms < 0 ? -ms : ms;
    std::string text = ms < 0 ? "-" : "+";
    if (size % kDay == 0) return text + std::to_string(size / kDay) + "d";
    if (size % kHour == 0) return text + std::to_string(size / kHour) + "h";
    return text + std::to_string(size / kMinute) + "min";
}

std::string TimeText(std::int64_t ms)
{
    const std::int64_t inDay = ms % kDay;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(inDay / kHour),
                  static_cast<int>(inDay / kMinute % 60));
    return DayText(ms / kDay) + " " + text;
}

}  // namespace

std::string Md5Of(int machine)
{
    // Room for 32 hex digits and the closing zero.
    char hash[33];
    // The machine's number is added to a fixed one, so each machine gets a hash of its own, the
    // same in every run; machine 3 ends in a11ce03. It is not called for machine -1.
    std::snprintf(hash, sizeof hash, "%032x", 0xa11ce00 + machine);
    return hash;
}

std::string BodyOf(const Post& post)
{
    // A body without a hash tells the hardware of machine 0, as the formulas below need an index
    // that is not negative.
    const int m = post.machine < 0 ? 0 : post.machine;
    const int f = post.facts;
    std::string body = "{";
    auto field = [&body](const std::string& name, const std::string& value) {
        // The body starts as a single brace, so a size above 1 means that a field is already there
        // and a comma is due.
        body += (body.size() > 1 ? ", " : "") + JsonText(name) + ": " + JsonText(value);
    };
    if (post.machine >= 0) field("hash", Md5Of(post.machine));
    // An empty pool entry leaves the field out altogether instead of sending an empty text.
    if (!kChapters[post.chapter].empty()) field("capitulo", kChapters[post.chapter]);
    field("dispositivo", "windows");
    // From here on the machine and its variant alone fix the hardware, so a machine repeats itself
    // from post to post. Machine 1 with variant 1 has language (1 + 1) % 3 = 2, "de", and memory
    // (1 + 2) % 3 = 0. The locale depends on the machine only and stays the same in every variant.
    field("idioma", kLanguages[(m + f) % 3]);
    field("idioma_os", kLocales[m % 3]);
    field("memoria", kMemories[(m + 2 * f) % 3]);
    if (!kMessages[post.message].empty()) field("message", kMessages[post.message]);
    field("procesador", kProcessors[(2 * m + f) % 3]);
    field("resolucion", kScreens[(m + f) % 3]);
    field("sistema", kSystems[(m + f) % 3]);
    if (!kVersions[post.version].empty()) field("version", kVersions[post.version]);
    field("windowed", (m + f) % 2 == 0 ? "0" : "1");
    return body + "}";
}

History Generate(std::uint64_t seed, DatabaseKind database)
{
    Dice dice(seed);
    History history;
    history.seed = seed;
    history.database = database;
    const int keeps[] = {1, 2, 3, 7, 36500};
    history.keepDays = keeps[dice.Below(5)];
    // The first day is moved by 0 to 6 days, so a history can start on any day of the week, and
    // the clock starts between 06:00 and 20:59.
    history.startMs =
        (*ParseDay("2025-03-03") + dice.Below(7)) * kDay + dice.Between(6, 20) * kHour + dice.Below(60) * kMinute;
    const int start = dice.Below(10);
    // Six in ten histories start empty; the rest are split evenly between the two older databases.
    history.start = start < 6 ? Start::Fresh : start < 8 ? Start::PlainHashes : Start::PreviousSchema;
    if (history.start != Start::Fresh) {
        const int count = static_cast<int>(dice.Between(4, 16));
        for (int i = 0; i < count; ++i) {
            Post post = RandomPost(dice, RandomMachine(dice));
            // Between one minute and six days before the start, so with a short keepDays some of
            // these reports are already due to expire.
            post.atMs = history.startMs - dice.Between(1, 6 * 24 * 60) * kMinute;
            history.before.push_back(post);
        }
        std::sort(history.before.begin(), history.before.end(),
                  [](const Post& a, const Post& b) { return a.atMs < b.atMs; });
    }

    bool folding = true;
    bool second = false;
    bool steppedBack = false;
    const int length = static_cast<int>(dice.Between(12, 36));
    for (int i = 0; i < length; ++i) {
        Step step;
        // One roll picks the kind of step by its range: below 36 a report, 36 to 43 a burst, and
        // so on. On SQLite the four rolls meant for a second server fall through to a check.
        const int roll = dice.Below(100);
        if (roll < 36) {
            step.kind = StepKind::Report;
            step.posts.push_back(RandomPost(dice, RandomMachine(dice)));
        } else if (roll < 44) {
            step.kind = StepKind::Burst;
            step.posts = RandomBurst(dice, -1);
        } else if (roll < 47) {
            step.kind = StepKind::ForgetDuringBurst;
            step.machine = dice.Below(kMachines);
            // The machine being forgotten is left out of the burst: were it to report at the same
            // moment, the result would depend on which came first.
            step.posts = RandomBurst(dice, step.machine);
        } else if (roll < 62) {
            step.kind = StepKind::Clock;
            const int how = dice.Below(100);
            if (how < 30) {
                step.clockMs = dice.Between(5, 45) * kMinute;
            } else if (how < 60) {
                step.clockMs = dice.Between(1, 5) * kHour;
            } else if (how < 95 || steppedBack) {
                step.clockMs = dice.Between(1, 8) * kDay;
            } else {
                step.clockMs = -kDay;
                steppedBack = true;
            }
        } else if (roll < 66) {
            step.kind = StepKind::Restart;
        } else if (roll < 70) {
            step.kind = StepKind::Kill;
        } else if (roll < 78) {
            step.kind = StepKind::Forget;
            step.machine = dice.Chance(40) ? -1 : dice.Below(kMachines);
        } else if (roll < 81) {
            step.kind = StepKind::Expire;
            step.keepDays = static_cast<int>(dice.Between(1, 5));
        } else if (roll < 85) {
            // The two kinds take turns, so the folder is switched on only after it was switched
            // off.
            step.kind = folding ? StepKind::FolderOff : StepKind::FolderOn;
            folding = !folding;
        } else if (roll < 89 && database == DatabaseKind::Postgres) {
            step.kind = StepKind::SecondServer;
            second = !second;
        } else {
            step.kind = StepKind::Check;
            step.rangeSeed = dice.Below(1 << 20);
        }
        history.steps.push_back(step);
    }
    // Every history ends with a check, so the effect of its last steps is looked at too.
    Step last;
    last.kind = StepKind::Check;
    last.rangeSeed = dice.Below(1 << 20);
    history.steps.push_back(last);
    return history;
}

std::string Describe(const History& history)
{
    std::ostringstream out;
    out << "seed " << history.seed << " on " << KindName(history.database) << ", --keep-days " << history.keepDays
        << ", clock at " << TimeText(history.startMs) << "\n";
    if (history.start != Start::Fresh) {
        out << (history.start == Start::PlainHashes ? "  a database of schema 3 (plain hashes) holding:\n"
                                                    : "  a database of the schema before, not folded, holding:\n");
        for (const Post& post : history.before) out << "    " << TimeText(post.atMs) << " " << PostText(post) << "\n";
    }
    for (std::size_t i = 0; i < history.steps.size(); ++i) {
        const Step& step = history.steps[i];
        out << "  " << i + 1 << ". ";
        switch (step.kind) {
        // Needs the one post that a report step carries; the step's number is its index plus one.
        case StepKind::Report: out << "report " << PostText(step.posts[0]); break;
        case StepKind::Burst:
        case StepKind::ForgetDuringBurst:
            if (step.kind == StepKind::ForgetDuringBurst) out << "forget m" << step.machine << " while ";
            out << "at once:";
            for (const Post& post : step.posts) out << "\n       " << PostText(post);
            break;
        case StepKind::Clock: out << "clock " << ClockText(step.clockMs); break;
        case StepKind::Restart: out << "restart"; break;
        case StepKind::Kill: out << "kill -9, start again"; break;
        case StepKind::Forget:
            out << "machine forget "
                << (step.machine < 0 ? std::string("(the newest reporter)") : "m" + std::to_string(step.machine));
            break;
        case StepKind::Expire: out << "expire --keep-days " << step.keepDays; break;
        case StepKind::FolderOff: out << "servers restarted with --no-fold"; break;
        case StepKind::FolderOn: out << "servers restarted with their folder"; break;
        case StepKind::SecondServer: out << "second server started or stopped"; break;
        case StepKind::Check: out << "check every answer (ranges " << step.rangeSeed << ")"; break;
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace history
