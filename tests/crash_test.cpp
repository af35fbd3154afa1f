// Every repository change cut short before each of its file-system steps in turn, and failed at
// each of them: the next opening shows the repository exactly as before the change or exactly
// as after it, nothing is left behind once the next change has run, and a change that reported
// success left nothing unflushed.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <sstream>

#include "key/change_record.h"
#include "key/repository.h"
#include "run/forkexec.h"
#include "tests/change_scenarios.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using key::Repository;
using testing::contentOf;
using testing::straysIn;

struct HelperRun {
    int status;
    std::string out;
    long steps = -1;
    std::vector<std::string> unsynced;
};

HelperRun runHelper(const fs::path& dir, long cut, int error, std::vector<std::string> args) {
    args.insert(args.begin(), {"helper", dir.string(), std::to_string(cut), std::to_string(error)});
    HelperRun result{0, "", -1, {}};
    try {
        result.out = run::forkexec_get_output(QV_CRASH_HELPER, args);
    } catch (const run::ExecFailed& e) {
        result.status = e.hasExitCode ? e.exitCode : -1;
        result.out = e.output;
    }
    std::istringstream lines(result.out);
    for (std::string word, rest; lines >> word >> rest;) {
        if (word == "steps") result.steps = std::stol(rest);
        if (word == "unsynced") result.unsynced.push_back(rest);
    }
    return result;
}

class CrashTest : public ::testing::TestWithParam<testing::ChangeScenario> {
  protected:
    testing::ChangeScenarios scenarios;
};

TEST_P(CrashTest, BeforeOrAfterAtEveryStep) {
    const std::vector<std::string> args = scenarios.argsOf(GetParam());
    const std::string before = contentOf(scenarios.freshCopy("probe"));

    // The whole change, uncut: what "after" is, and how many steps it takes.
    const fs::path whole = scenarios.freshCopy("whole");
    const HelperRun uncut = runHelper(whole, 0, 0, args);
    ASSERT_EQ(0, uncut.status) << uncut.out;
    ASSERT_GT(uncut.steps, 0);
    // Reported success: a power loss now takes nothing away. The staging directory is the one
    // exception: whatever a power loss leaves there (a second name of the index, once its
    // temporary file) is never read and is swept by the next change.
    std::vector<std::string> unsynced;
    for (const std::string& path : uncut.unsynced) {
        if (path != (whole / key::kStagingDirectory).string() + "/") unsynced.push_back(path);
    }
    EXPECT_EQ(std::vector<std::string>{}, unsynced);
    const std::string after = contentOf(whole);
    EXPECT_NE(before, after);
    EXPECT_EQ(std::vector<std::string>{}, straysIn(whole));

    for (long cut = 1; cut <= uncut.steps; ++cut) {
        for (const int error : {0, EIO}) {
            const fs::path dir = scenarios.freshCopy("cut");
            const HelperRun faulted = runHelper(dir, cut, error, args);
            const std::string where = std::string(error ? "EIO at" : "crash before") + " step " +
                                      std::to_string(cut) + " of " + std::to_string(uncut.steps);
            if (error == 0) {
                ASSERT_EQ(99, faulted.status) << where;
            } else {
                // A failure before the index is written is reported and undone; after it the
                // change stands.
                ASSERT_TRUE(faulted.status == 0 || faulted.status == 1) << where;
            }
            const std::string now = contentOf(dir);
            if (error != 0) {
                EXPECT_EQ(faulted.status == 0 ? after : before, now) << where;
            } else {
                EXPECT_TRUE(now == before || now == after) << where << "\n" << now;
            }
            // The next change leaves nothing behind.
            Repository(dir.string(), true).cleanupHistory("https://nowhere.example/");
            EXPECT_EQ(std::vector<std::string>{}, straysIn(dir)) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CrashTest, ::testing::ValuesIn(testing::kChangeScenarios),
                         [](const ::testing::TestParamInfo<testing::ChangeScenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora
