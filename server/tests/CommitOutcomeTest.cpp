// PostgreSQL: a connection cut during COMMIT leaves the server unsure whether its batch was
// stored. A proxy between the server and PostgreSQL cuts connections at COMMIT, after
// passing it on (stored) or before (not stored), in seeded random histories of posts and
// cuts: every report is answered 200 and stored exactly once either way.
#include "CommitCutter.h"
#include "Fixtures.h"

#include <map>
#include <random>
#include <thread>

namespace {

struct Step {
    int posts = 0;  // reports posted at once
    std::optional<CommitCutter::Cut> cut;  // else: the next COMMIT is cut so
};

std::vector<Step> History(unsigned seed, std::size_t length)
{
    std::mt19937 random(seed);
    std::vector<Step> steps;
    for (std::size_t i = 0; i < length; ++i) {
        Step step;
        switch (random() % 3) {
        case 0: step.cut = CommitCutter::Cut::AfterCommit; break;
        case 1: step.cut = CommitCutter::Cut::BeforeCommit; break;
        default: step.posts = 1 + static_cast<int>(random() % 6);
        }
        steps.push_back(step);
    }
    return steps;
}

std::string Describe(const std::vector<Step>& steps)
{
    std::string text;
    for (const Step& step : steps) {
        if (!text.empty()) text += ", ";
        if (step.cut) {
            text += *step.cut == CommitCutter::Cut::AfterCommit ? "cut after COMMIT" : "cut before COMMIT";
        } else {
            text += "post " + std::to_string(step.posts);
        }
    }
    return text;
}

// Runs the history on a fresh database; what the oracle found wrong, or nothing.
std::string RunHistory(const std::vector<Step>& history)
{
    const TestDatabase database(DatabaseKind::Postgres);
    const std::string& direct = database.Location();  // postgresql://tally@127.0.0.1:PORT/NAME
    const auto colon = direct.rfind(':');
    const auto slash = direct.find('/', colon);
    CommitCutter cutter(static_cast<unsigned short>(std::stoi(direct.substr(colon + 1, slash - colon - 1))));
    const std::string proxied = direct.substr(0, colon + 1) + std::to_string(cutter.Port()) + direct.substr(slash);
    // Only the writers' connections: no folder, no dashboard.
    TestServer server(proxied, {"--no-fold", "--no-dashboard"});

    std::map<std::string, int> answers;
    int cutsMeant = 0;
    bool armed = false;
    for (std::size_t s = 0; s < history.size(); ++s) {
        const Step& step = history[s];
        if (step.cut) {
            cutter.CutNext(*step.cut);
            armed = true;
            continue;
        }
        cutsMeant += armed ? 1 : 0;
        armed = false;
        std::vector<int> statuses(static_cast<std::size_t>(step.posts));
        {
            std::vector<std::jthread> posting;
            for (int p = 0; p < step.posts; ++p) {
                posting.emplace_back([&, p] {
                    statuses[static_cast<std::size_t>(p)] =
                        PlugInPost(server.Port(), "/collect", GermanBody(std::to_string(s) + "-" + std::to_string(p)))
                            .status;
                });
            }
        }
        for (int p = 0; p < step.posts; ++p) answers[std::to_string(s) + "-" + std::to_string(p)] = statuses[p];
    }

    std::map<std::string, int> stored;
    for (const Row& row : database.Query("SELECT message FROM reports")) ++stored[row[0].value_or("")];
    std::string wrong;
    for (const auto& [id, status] : answers) {
        if (status != 200) wrong += "report " + id + " answered " + std::to_string(status) + "; ";
        if (stored[id] != 1) wrong += "report " + id + " stored " + std::to_string(stored[id]) + " times; ";
    }
    for (const auto& [id, count] : stored) {
        if (!answers.contains(id)) wrong += "report " + id + " stored but never sent; ";
    }
    if (cutter.Cuts() != cutsMeant) {
        wrong += std::to_string(cutter.Cuts()) + " connections cut, not " + std::to_string(cutsMeant) + "; ";
    }
    if (!wrong.empty()) wrong += "\nthe server's log:\n" + server.Log();
    return wrong;
}

TEST(CommitOutcome, ACommitCutOffIsAnswered200AndStoredOnceWhetherItCommittedOrNot)
{
    constexpr std::size_t kSteps = 8;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const std::vector<Step> history = History(seed, kSteps);
        const std::string wrong = RunHistory(history);
        if (wrong.empty()) continue;
        // The shortest prefix of the history that fails too.
        std::size_t length = 1;
        std::string shortest;
        for (; length < history.size(); ++length) {
            shortest = RunHistory({history.begin(), history.begin() + static_cast<std::ptrdiff_t>(length)});
            if (!shortest.empty()) break;
        }
        ADD_FAILURE() << "seed " << seed << ": " << wrong << "\nshortest failing history (" << length << " steps): "
                      << Describe({history.begin(), history.begin() + static_cast<std::ptrdiff_t>(length)});
    }
}

}  // namespace
