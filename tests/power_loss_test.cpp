// Power loss explored state by state. Every repository change's file-system steps are
// recorded, and every tree that the two persistence models of power_loss_model.h let a power
// loss leave, after every step, is made in a directory of its own and opened as the next
// process would open it. It must open to exactly the repository before the change or after it
// (only after, once the change has returned); a second power loss during that opening's own
// recovery must end the same way; and the next change must leave nothing behind.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "key/repository.h"
#include "tests/change_scenarios.h"
#include "tests/power_loss_model.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using key::Repository;
using testing::ChangeScenario;
using testing::FileStep;
using testing::FileTree;
using testing::PersistenceModel;
using testing::PowerLoss;
using testing::StepRecorder;

// Where a step's combinations exceed this, this many are drawn (with a fixed seed).
constexpr std::size_t kCap = 4096;
const PersistenceModel kModels[] = {PersistenceModel::A, PersistenceModel::B};

struct Exploration {
    std::size_t steps = 0;
    std::size_t perModel[2] = {0, 0};  // distinct trees during the change, per model
    std::size_t during = 0;            // distinct trees during the change, both models
    std::size_t recoveringPerModel[2] = {0, 0};
    std::size_t recovering = 0;  // distinct trees during the openings that recover
    bool sampled = false;
    std::vector<std::string> violations;

    std::string firstViolations() const {
        std::string text;
        for (std::size_t i = 0; i < violations.size() && i < 5; ++i) text += violations[i] + "\n";
        return text;
    }
};

class Explorer {
  public:
    using SkipRule = std::function<bool(const FileStep&)>;

    Explorer(const testing::ChangeScenarios& scenarios, const ChangeScenario& scenario)
        : scenarios_(scenarios), scenario_(scenario) {}

    Exploration run(const SkipRule& skip = nullptr) {
        const fs::path traced = scenarios_.freshCopy(std::string("traced-") + scenario_.name);
        before_ = testing::contentOf(scenarios_.freshCopy("before"));
        const FileTree start = testing::readTree(traced);
        std::vector<FileStep> steps;
        {
            Repository repository(traced.string(), true);
            StepRecorder recorder(traced, skip);
            testing::runChange(repository, scenarios_.argsOf(scenario_));
            steps = recorder.steps();
        }
        result_.steps = steps.size();
        // The recorded steps must account for everything the change did.
        PowerLoss replay(start);
        for (const FileStep& step : steps) replay.take(step);
        if (replay.seen().content() != testing::readTree(traced).content())
            violation("The recorded steps do not give the tree the change left");
        after_ = testing::contentOf(traced);

        struct State {
            FileTree tree;
            std::string where;
            bool returned = false;
        };
        std::map<std::string, State> states;
        std::set<std::string> perModel[2];
        PowerLoss loss(start);
        for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
            for (const PersistenceModel model : kModels) {
                result_.sampled |= loss.states(model, kCap, random_, [&](const FileTree& tree) {
                    const std::string key = tree.content();
                    perModel[static_cast<int>(model)].insert(key);
                    State& state = states[key];
                    if (state.where.empty()) {
                        state.tree = tree;
                        state.where = std::string("model ") + testing::nameOf(model) + ", " +
                                      position(steps, cut, "change");
                    }
                    state.returned = state.returned || cut == steps.size();
                });
            }
            if (cut < steps.size()) loss.take(steps[cut]);
        }
        result_.perModel[0] = perModel[0].size();
        result_.perModel[1] = perModel[1].size();
        result_.during = states.size();
        for (const auto& state : states)
            checkState(state.second.tree, state.second.returned, state.second.where);
        result_.recovering = recoveryOutcomes_.size();
        result_.recoveringPerModel[0] = recoveryPerModel_[0].size();
        result_.recoveringPerModel[1] = recoveryPerModel_[1].size();
        return result_;
    }

  private:
    static std::string position(const std::vector<FileStep>& steps, std::size_t cut,
                                const char* what) {
        if (cut == 0) return std::string("power loss before the ") + what + "'s first step";
        return "power loss after step " + std::to_string(cut) + " of " +
               std::to_string(steps.size()) + " of the " + what + " (" + steps[cut - 1].describe() +
               ")";
    }

    void violation(const std::string& text) { result_.violations.push_back(text); }

    // The keys and history items of a repository's content, by id.
    static std::string summary(const std::string& content) {
        std::string text;
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            for (const std::string kind : {"active ", "history "}) {
                if (line.compare(0, kind.size(), kind) == 0)
                    text += (text.empty() ? "" : ", ") + kind +
                            line.substr(kind.size(), line.find('|') - kind.size());
            }
        }
        return text;
    }

    fs::path place(const FileTree& tree, const char* name) const {
        const fs::path dir = work_ / name;
        fs::remove_all(dir);
        testing::writeTree(tree, dir);
        return dir;
    }

    void checkState(const FileTree& tree, bool returned, const std::string& where) {
        const fs::path dir = place(tree, "state");
        const FileTree onDisk = testing::readTree(dir);
        std::vector<FileStep> recovery;
        std::string outcome;
        try {
            {
                StepRecorder recorder(dir);
                const Repository opened(dir.string(), true);
                recovery = recorder.steps();
            }
            outcome = testing::contentOf(dir);
        } catch (const std::exception& e) {
            violation(where + ": the next opening fails: " + e.what());
            return;
        }
        if (outcome != after_ && (returned || outcome != before_)) {
            violation(where + ": opens to " +
                      (outcome == before_
                           ? std::string("the state before a change that returned")
                           : "neither the state before nor after (" + summary(outcome) + ")"));
            return;
        }
        exploreRecovery(onDisk, recovery, outcome, where);
        leavesNothingBehind(dir, where);
    }

    // A second power loss during the recovering opening, at every step of it.
    void exploreRecovery(const FileTree& onDisk, const std::vector<FileStep>& steps,
                         const std::string& outcome, const std::string& where) {
        PowerLoss loss(onDisk);
        try {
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
        } catch (const std::exception& e) {
            violation(where + ": " + e.what());
        }
    }

    void checkRecovered(const FileTree& tree, const std::string& outcome,
                        const std::string& where) {
        const auto known = recoveryOutcomes_.emplace(tree.content(), outcome);
        if (!known.second) {
            if (known.first->second != outcome) violation(where + ": opens to another state");
            return;
        }
        const fs::path dir = place(tree, "again");
        try {
            if (testing::contentOf(dir) != outcome) {
                violation(where + ": opens to another state");
                return;
            }
        } catch (const std::exception& e) {
            violation(where + ": the opening after it fails: " + e.what());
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
              << " in all; during the recovering openings model A " << result.recoveringPerModel[0]
              << ", model B " << result.recoveringPerModel[1] << ", " << result.recovering
              << " in all" << (result.sampled ? " (sampled)" : "") << "\n";
    EXPECT_EQ(0u, result.violations.size()) << result.firstViolations();
    EXPECT_GT(result.during, 1u);
}

INSTANTIATE_TEST_SUITE_P(Changes, PowerLossTest, ::testing::ValuesIn(testing::kChangeScenarios),
                         [](const ::testing::TestParamInfo<ChangeScenario>& info) {
                             return std::string(info.param.name);
                         });

// The checker must not pass everything: with one flush of an insert made a no-op that reports
// success, it finds states that open wrongly.
struct SkippedFlush {
    const char* name;
    const char* operation;
    const char* path;  // a trailing '*' stands for any rest
    int occurrence;    // the n-th such flush; 0 for all
};

void PrintTo(const SkippedFlush& flush, std::ostream* out) { *out << flush.name; }

class PowerLossControlTest : public ::testing::TestWithParam<SkippedFlush> {
  protected:
    testing::ChangeScenarios scenarios;
};

TEST_P(PowerLossControlTest, AMissingFlushIsCaught) {
    const SkippedFlush& flush = GetParam();
    int seen = 0, skipped = 0;
    const auto skip = [&](const FileStep& step) {
        const std::string pattern = flush.path;
        const bool matches =
            step.operation == flush.operation &&
            (pattern.empty() || pattern.back() != '*'
                 ? step.path == pattern
                 : step.path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0);
        if (!matches || (flush.occurrence != 0 && ++seen != flush.occurrence)) return false;
        ++skipped;
        return true;
    };
    const ChangeScenario insert = testing::kChangeScenarios[1];
    ASSERT_EQ(std::string("InsertReplacingWithBackup"), insert.name);
    const Exploration result = Explorer(scenarios, insert).run(skip);
    ASSERT_GT(skipped, 0);
    std::cout << "[ caught   ] without " << flush.name << ": " << result.violations.size()
              << " violations in " << result.during + result.recovering << " states\n"
              << result.firstViolations();
    EXPECT_GT(result.violations.size(), 0u);
}

const SkippedFlush kSkippedFlushes[] = {
    {"TheRecordsData", "fsync", "change-record", 0},
    {"TheStagedEntries", "fsync-directory", "staging", 1},
    {"TheNewDocumentsData", "fsync", "staging/keys-*", 0},
    {"TheIndexRename", "fsync-directory", "", 2},
};

INSTANTIATE_TEST_SUITE_P(Flushes, PowerLossControlTest, ::testing::ValuesIn(kSkippedFlushes),
                         [](const ::testing::TestParamInfo<SkippedFlush>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora
