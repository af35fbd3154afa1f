// Power loss explored state by state. Every repository change's file-system steps are
// recorded, and every tree that the two persistence models of power_loss_model.h let a power
// loss leave, after every step, is made in a directory of its own and opened as the next
// process would open it. It must open to exactly the repository before the change or after it
// (only after, once the change has returned); a second power loss during that opening's own
// recovery must end the same way; once a change or a recovery has returned, a power loss can
// change nothing but the staging directory's leftovers; and the next change must leave nothing
// behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "key/change_record.h"
#include "key/repository.h"
#include "tests/change_scenarios.h"
#include "tests/power_loss_model.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using key::Repository;
using testing::ChangeScenario;
using testing::FileTree;
using testing::PersistenceModel;
using testing::PowerLoss;
using testing::RecordedStep;
using testing::StepRecorder;

// Where a step's combinations exceed this, this many are drawn (with a fixed seed).
constexpr std::size_t kCap = 4096;
const PersistenceModel kModels[] = {PersistenceModel::A, PersistenceModel::B};

struct Exploration {
    std::size_t steps = 0;
    std::size_t perModel[2] = {0, 0};  // distinct trees during the change, per model
    std::size_t during = 0;            // distinct trees during the change, both models
    std::size_t recoveringPerModel[2] = {0, 0};
    std::size_t recovering = 0;     // distinct trees during the openings that recover
    std::size_t recoverySteps = 0;  // steps of all those openings
    bool sampled = false;
    std::vector<std::string> violations;

    std::string firstViolations() const {
        std::string text;
        for (std::size_t i = 0; i < violations.size() && i < 5; ++i) text += violations[i] + "\n";
        return text;
    }
};

// A repository's content (see contentOf) as its entries, one per key or history item.
std::vector<std::string> entriesOf(const std::string& content) {
    std::vector<std::string> entries;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 7, "active ") == 0 || line.compare(0, 8, "history ") == 0 ||
            entries.empty()) {
            entries.push_back(line);
        } else {
            entries.back() += "\\n" + line;
        }
    }
    return entries;
}

std::string shortened(const std::string& text) {
    return text.size() <= 160 ? text : text.substr(0, 160) + "...";
}

// How `outcome` differs from `expected`: the entries it lacks and those it has instead.
std::string difference(const std::string& outcome, const std::string& expected) {
    const std::vector<std::string> got = entriesOf(outcome), want = entriesOf(expected);
    std::string text;
    for (const std::string& entry : want) {
        if (std::find(got.begin(), got.end(), entry) == got.end())
            text += "\n    lacks   " + shortened(entry);
    }
    for (const std::string& entry : got) {
        if (std::find(want.begin(), want.end(), entry) == want.end())
            text += "\n    instead " + shortened(entry);
    }
    return text;
}

// A tree's names and sizes, the staging directory's included.
std::string filesOf(const FileTree& tree) {
    std::string text;
    for (const auto& name : tree.names)
        text += " " + name.first + "=" + std::to_string(tree.data.at(name.second).size());
    return text;
}

// A tree without the staging directory's entries, which no opening reads.
std::string outsideStaging(const FileTree& tree) {
    FileTree outside = tree;
    const std::string prefix = std::string(key::kStagingDirectory) + "/";
    for (auto it = outside.names.begin(); it != outside.names.end();) {
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? outside.names.erase(it)
                                                              : std::next(it);
    }
    return outside.content();
}

class Explorer {
  public:
    Explorer(const testing::ChangeScenarios& scenarios, const ChangeScenario& scenario)
        : scenarios_(scenarios), scenario_(scenario) {}

    Exploration run(const StepRecorder::SkipRule& skip = nullptr) {
        const fs::path traced = scenarios_.freshCopy(std::string("traced-") + scenario_.name);
        before_ = testing::contentOf(scenarios_.freshCopy("before"));
        const FileTree start = testing::readTree(traced);
        std::vector<RecordedStep> steps;
        {
            Repository repository(traced.string(), true);
            StepRecorder recorder(traced, skip);
            testing::runChange(repository, scenarios_.argsOf(scenario_));
            steps = recorder.steps();
        }
        result_.steps = steps.size();
        if (!replaysTo(start, steps, traced, "the change")) return result_;
        after_ = testing::contentOf(traced);

        // Every tree of every step, in the order first found.
        struct State {
            FileTree tree;
            std::string where;
            bool returned = false;
        };
        std::vector<State> states;
        std::map<std::string, std::size_t> known;
        std::set<std::string> perModel[2];
        PowerLoss loss(start);
        for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
            for (const PersistenceModel model : kModels) {
                result_.sampled |= loss.states(model, kCap, random_, [&](const FileTree& tree) {
                    const std::string key = tree.content();
                    perModel[static_cast<int>(model)].insert(key);
                    const auto found = known.emplace(key, states.size());
                    if (found.second) {
                        states.push_back({tree,
                                          std::string("model ") + testing::nameOf(model) + ", " +
                                              position(steps, cut, "change"),
                                          false});
                    }
                    states[found.first->second].returned |= cut == steps.size();
                });
            }
            if (cut < steps.size()) loss.take(steps[cut]);
        }
        requireSettled(loss, "after the change returned");
        result_.perModel[0] = perModel[0].size();
        result_.perModel[1] = perModel[1].size();
        result_.during = states.size();
        for (const State& state : states) checkState(state.tree, state.returned, state.where);
        result_.recovering = recoveryOutcomes_.size();
        result_.recoveringPerModel[0] = recoveryPerModel_[0].size();
        result_.recoveringPerModel[1] = recoveryPerModel_[1].size();
        return result_;
    }

  private:
    static std::string position(const std::vector<RecordedStep>& steps, std::size_t cut,
                                const char* what) {
        if (cut == 0) return std::string("power loss before the ") + what + "'s first step";
        return "power loss after step " + std::to_string(cut) + " of " +
               std::to_string(steps.size()) + " of the " + what + " (" + steps[cut - 1].describe() +
               ")";
    }

    void violation(const std::string& text) { result_.violations.push_back(text); }

    // The recorded steps account for everything the library did: replayed on the tree it
    // started from, they give the tree that is there.
    bool replaysTo(const FileTree& start, const std::vector<RecordedStep>& steps,
                   const fs::path& dir, const std::string& what) {
        try {
            PowerLoss replay(start);
            for (const RecordedStep& step : steps) replay.take(step);
            if (replay.seen().content() == testing::readTree(dir).content()) return true;
            violation("The recorded steps of " + what + " do not give the tree it left:" +
                      filesOf(testing::readTree(dir)) + "; recorded:" + filesOf(replay.seen()));
        } catch (const std::exception& e) {
            violation(what + ": " + e.what());
        }
        return false;
    }

    // Once a change or a recovery has returned, a power loss changes nothing but what lies in
    // the staging directory.
    void requireSettled(const PowerLoss& loss, const std::string& when) {
        std::map<std::string, FileTree> outcomes;
        for (const PersistenceModel model : kModels) {
            loss.states(model, kCap, random_, [&](const FileTree& tree) {
                outcomes.emplace(outsideStaging(tree), tree);
            });
        }
        if (outcomes.size() > 1) {
            std::string trees;
            for (const auto& outcome : outcomes) trees += "\n    " + filesOf(outcome.second);
            violation("A power loss " + when + " can still leave different files:" + trees);
        }
    }

    fs::path place(const FileTree& tree, const char* name) const {
        const fs::path dir = work_ / name;
        fs::remove_all(dir);
        testing::writeTree(tree, dir);
        return dir;
    }

    std::string unexpected(const std::string& outcome, bool returned) const {
        if (outcome == before_) return "the state before a change that returned";
        return std::string("neither the state before nor after; against after:") +
               difference(outcome, after_) +
               (returned ? std::string() : "\n  against before:" + difference(outcome, before_));
    }

    void checkState(const FileTree& tree, bool returned, const std::string& where) {
        const fs::path dir = place(tree, "state");
        const FileTree onDisk = testing::readTree(dir);
        std::vector<RecordedStep> recovery;
        std::string outcome;
        try {
            {
                StepRecorder recorder(dir);
                const Repository opened(dir.string(), true);
                recovery = recorder.steps();
            }
            outcome = testing::contentOf(dir);
        } catch (const std::exception& e) {
            violation(where + ": the next opening fails: " + e.what() +
                      "\n  files:" + filesOf(tree));
            return;
        }
        if (outcome != after_ && (returned || outcome != before_)) {
            violation(where + ": opens to " + unexpected(outcome, returned) +
                      "\n  files:" + filesOf(tree));
            return;
        }
        if (!replaysTo(onDisk, recovery, dir, where + ", the next opening")) return;
        result_.recoverySteps += recovery.size();
        exploreRecovery(onDisk, recovery, outcome, where);
        leavesNothingBehind(dir, where);
    }

    // A second power loss during the recovering opening, at every step of it.
    void exploreRecovery(const FileTree& onDisk, const std::vector<RecordedStep>& steps,
                         const std::string& outcome, const std::string& where) {
        PowerLoss loss(onDisk);
        for (std::size_t cut = 1; cut <= steps.size(); ++cut) {
            loss.take(steps[cut - 1]);
            for (const PersistenceModel model : kModels) {
                result_.sampled |= loss.states(model, kCap, random_, [&](const FileTree& tree) {
                    recoveryPerModel_[static_cast<int>(model)].insert(tree.content());
                    checkRecovered(tree, outcome,
                                   where + ", then model " + testing::nameOf(model) + ", " +
                                       position(steps, cut, "next opening"));
                });
            }
        }
        if (!steps.empty()) requireSettled(loss, "after the recovering opening (" + where + ")");
    }

    void checkRecovered(const FileTree& tree, const std::string& outcome,
                        const std::string& where) {
        const auto known = recoveryOutcomes_.emplace(tree.content(), outcome);
        if (!known.second) {
            if (known.first->second != outcome)
                violation(where + ": the same files opened to two states");
            return;
        }
        const fs::path dir = place(tree, "again");
        try {
            const std::string again = testing::contentOf(dir);
            if (again != outcome) {
                violation(where + ": opens to another state than the first opening; against it:" +
                          difference(again, outcome) + "\n  files:" + filesOf(tree));
                return;
            }
        } catch (const std::exception& e) {
            violation(where + ": the opening after it fails: " + e.what() +
                      "\n  files:" + filesOf(tree));
            return;
        }
        leavesNothingBehind(dir, where);
    }

    void leavesNothingBehind(const fs::path& dir, const std::string& where) {
        try {
            Repository(dir.string(), true).cleanupHistory("https://nowhere.example/");
            const std::vector<std::string> strays = testing::straysIn(dir);
            if (!strays.empty()) violation(where + ": the next change leaves " + strays.front());
        } catch (const std::exception& e) {
            violation(where + ": the next change fails: " + e.what());
        }
    }

    const testing::ChangeScenarios& scenarios_;
    const ChangeScenario& scenario_;
    testing::TempDir work_;
    std::mt19937 random_{20261213};
    std::string before_, after_;
    std::map<std::string, std::string> recoveryOutcomes_;
    std::set<std::string> recoveryPerModel_[2];
    Exploration result_;
};

class PowerLossTest : public ::testing::TestWithParam<ChangeScenario> {
  protected:
    testing::ChangeScenarios scenarios;
};

TEST_P(PowerLossTest, EveryStateOpensToBeforeOrAfter) {
    const Exploration result = Explorer(scenarios, GetParam()).run();
    std::cout << "[ states   ] " << GetParam().name << ": " << result.steps << " steps; model A "
              << result.perModel[0] << ", model B " << result.perModel[1] << ", " << result.during
              << " in all; ";
    if (result.recoverySteps == 0) {
        std::cout << "no opening after them had anything to recover";
    } else {
        std::cout << "during the recovering openings model A " << result.recoveringPerModel[0]
                  << ", model B " << result.recoveringPerModel[1] << ", " << result.recovering
                  << " in all";
    }
    std::cout << (result.sampled ? " (sampled)" : "") << "\n";
    EXPECT_EQ(0u, result.violations.size()) << result.firstViolations();
    EXPECT_GT(result.during, 1u);
}

INSTANTIATE_TEST_SUITE_P(Changes, PowerLossTest, ::testing::ValuesIn(testing::kChangeScenarios),
                         [](const ::testing::TestParamInfo<ChangeScenario>& info) {
                             return std::string(info.param.name);
                         });

// The checker must not pass everything. Each flush of an insert with a backup, made a no-op
// that reports success: the checker finds states that open wrongly, unless the design makes
// that flush a second guard.
struct SkippedFlush {
    const char* name;
    const char* operation;
    const char* path;
    const char* after;  // the step just before it, as described; a trailing '*' stands for any rest
    bool caught;
};

void PrintTo(const SkippedFlush& flush, std::ostream* out) { *out << flush.name; }

bool matches(const std::string& text, const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*')
        return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return text == pattern;
}

class PowerLossControlTest : public ::testing::TestWithParam<SkippedFlush> {
  protected:
    testing::ChangeScenarios scenarios;
};

TEST_P(PowerLossControlTest, AMissingFlushIsCaught) {
    const SkippedFlush& flush = GetParam();
    std::string skipped;
    const auto skip = [&](const RecordedStep& step, const std::vector<RecordedStep>& before) {
        if (step.operation != flush.operation || !matches(step.path, flush.path) ||
            before.empty() || !matches(before.back().describe(), flush.after))
            return false;
        skipped += " " + step.describe() + " after step " + std::to_string(before.size());
        return true;
    };
    const ChangeScenario insert = testing::kChangeScenarios[1];
    ASSERT_EQ(std::string("InsertReplacingWithBackup"), insert.name);
    const Exploration result = Explorer(scenarios, insert).run(skip);
    ASSERT_FALSE(skipped.empty()) << "no such flush";
    std::cout << "[ skipped  ]" << skipped << ": " << result.violations.size() << " violations in "
              << result.during + result.recovering << " states\n"
              << result.firstViolations();
    if (flush.caught) {
        EXPECT_GT(result.violations.size(), 0u);
    } else {
        EXPECT_EQ(0u, result.violations.size());
    }
}

const SkippedFlush kSkippedFlushes[] = {
    {"NewDocumentsData", "fsync", "staging/keys-*", "write staging/keys-*", true},
    {"StagedEntries", "fsync-directory", "staging", "fsync staging/keys-*", true},
    {"RecordsData", "fsync", "change-record", "write change-record", true},
    // The index's rename is flushed with the same directory: the record's entry goes to disk
    // with it, and a record lost before that goes with an index that never changed.
    {"RecordsEntry", "fsync-directory", "", "fsync change-record", false},
    {"IndexData", "fsync", "staging/registry-*", "write staging/registry-*", true},
    {"IndexRename", "fsync-directory", "", "rename registry.xml from *", true},
    {"BackupRename", "fsync-directory", "backup", "unlink keys/*", true},
    {"DocumentRename", "fsync-directory", "keys", "fsync-directory backup", true},
    // What a power loss leaves in the staging directory is never read and is swept.
    {"StagingAfterTheRenames", "fsync-directory", "staging", "fsync-directory keys", false},
    {"RecordsRemoval", "fsync-directory", "", "unlink change-record", true},
};

INSTANTIATE_TEST_SUITE_P(Flushes, PowerLossControlTest, ::testing::ValuesIn(kSkippedFlushes),
                         [](const ::testing::TestParamInfo<SkippedFlush>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora
