// The history checker: random histories of ingest beside restarts, kill -9, forget,
// retention passes, a folder stopped and caught up, two servers and a converted database,
// driven through the real server, each answer compared with an oracle (history/).
// A failing history is shrunk to the shortest that still fails, and printed with its seed.
//
// TALLY_HISTORIES=N runs N histories per database (default 3, seeds from
// TALLY_HISTORY_FIRST, default 1); TALLY_HISTORY_SEED=S runs that seed alone;
// TALLY_SHRINK_SECONDS bounds the shrinking (default 300).
#include "Fixtures.h"
#include "history/History.h"
#include "history/Runner.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace {

using namespace std::chrono_literals;

std::uint64_t Setting(const char* name, std::uint64_t otherwise)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// What a failure is about: the answer and the field that differed ("the server did not
// start" and the like as they are), so that shrinking keeps to the same fault.
std::string Signature(const std::string& message)
{
    const auto get = message.find("GET ");
    if (get == std::string::npos) return message.substr(0, message.find(':', message.find(": ") + 2));
    const std::string path = message.substr(get + 4, message.find_first_of("? ", get + 4) - get - 4);
    const auto field = message.find("the answer", get);
    std::string where = field == std::string::npos ? "" : message.substr(field, message.find(':', field) - field);
    std::string plain;
    for (bool inIndex = false; const char c : where) {
        if (c == '[') inIndex = true;
        if (!inIndex) plain += c;
        if (c == ']') inIndex = false;
    }
    return path + " " + plain;
}

// Steps taken out a chunk at a time, then the reports stored before, while it still fails
// the same way.
history::History Shrink(history::History failing, std::string& message)
{
    const std::string signature = Signature(message);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Setting("TALLY_SHRINK_SECONDS", 300));
    auto stillFails = [&](const history::History& candidate) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::string found = history::Run(candidate);
        if (found.empty() || Signature(found) != signature) return false;
        message = std::move(found);
        return true;
    };
    // The last step is the check that found it; the others may go.
    for (std::size_t chunk = std::max<std::size_t>(1, failing.steps.size() / 2); chunk >= 1; chunk /= 2) {
        for (std::size_t at = 0; at + 1 < failing.steps.size();) {
            history::History candidate = failing;
            const std::size_t end = std::min(at + chunk, candidate.steps.size() - 1);
            candidate.steps.erase(candidate.steps.begin() + static_cast<std::ptrdiff_t>(at),
                                  candidate.steps.begin() + static_cast<std::ptrdiff_t>(end));
            if (stillFails(candidate)) {
                failing = std::move(candidate);
            } else {
                at += chunk;
            }
        }
        if (chunk == 1) break;
    }
    if (failing.start != history::Start::Fresh) {
        history::History fresh = failing;
        fresh.start = history::Start::Fresh;
        fresh.before.clear();
        if (stillFails(fresh)) {
            failing = std::move(fresh);
        } else {
            for (std::size_t at = 0; at < failing.before.size();) {
                history::History candidate = failing;
                candidate.before.erase(candidate.before.begin() + static_cast<std::ptrdiff_t>(at));
                if (stillFails(candidate)) {
                    failing = std::move(candidate);
                } else {
                    ++at;
                }
            }
        }
    }
    return failing;
}

using Histories = OnEachDatabase;

TEST_P(Histories, EveryAnswerEqualsTheOracle)
{
    std::vector<std::uint64_t> seeds;
    if (const std::uint64_t seed = Setting("TALLY_HISTORY_SEED", 0); seed != 0) {
        seeds.push_back(seed);
    } else {
        const std::uint64_t first = Setting("TALLY_HISTORY_FIRST", 1);
        for (std::uint64_t i = 0; i < Setting("TALLY_HISTORIES", 3); ++i) seeds.push_back(first + i);
    }
    for (const std::uint64_t seed : seeds) {
        const history::History generated = history::Generate(seed, GetParam());
        const auto started = std::chrono::steady_clock::now();
        std::string message = history::Run(generated);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::cout << "history " << seed << " on " << KindName(GetParam()) << ": " << generated.steps.size()
                  << " steps, " << (message.empty() ? "as the oracle says" : "FAILED") << " (" << took.count() << " ms)"
                  << std::endl;
        if (message.empty()) continue;
        const std::string first = message;
        const history::History shortest = Shrink(generated, message);
        ADD_FAILURE() << "history seed " << seed << " on " << KindName(GetParam()) << " failed:\n"
                      << first << "\n\nthe shortest history that still fails (" << shortest.steps.size() << " steps):\n"
                      << history::Describe(shortest) << "\nwhich fails so:\n"
                      << message << "\n\nagain: TALLY_HISTORY_SEED=" << seed
                      << " ctest --test-dir build/linux -R server_history_tests --output-on-failure\n";
    }
}

ON_EACH_DATABASE(Histories);

}  // namespace
