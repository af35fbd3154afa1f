// Several processes on one repository: changes never lose one another's work, readers always
// see a whole index, and product handlers run after the lock is released.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "key/file_ops.h"
#include "key/repository.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {
namespace {

using testing::Child;
using testing::keySpec;
using testing::RepoDir;

// Forks writers and a reader onto one repository directory, then checks from the parent that the
// surviving keys, the key files and the history add up. A second test has a handler start a helper
// program that probes the lock while the change is being announced. Exit statuses carry the
// children's results back, since a forked child's own test expectations would not reach the
// parent.
std::string keyText(int writer, int round) {
    return testing::xmlKeyText(
        keySpec("W" + std::to_string(writer) + "." + std::to_string(round), "vexa-unix", true));
}

TEST(RepositoryProcessesTest, ConcurrentWritersKeepEachOthersKeys) {
    RepoDir repo;
    { Repository create(repo.path(), true); }
    const int kWriters = 4;
    const int kRounds = 8;
    std::vector<std::unique_ptr<Child>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back(new Child([&, w] {
            Repository repository(repo.path(), true);
            for (int round = 0; round < kRounds; ++round) {
                // Every odd round removes the key of the round before: round 1 removes W0.0.0001
                // for writer 0. Rounds 1, 3, 5 and 7 therefore survive.
                repository.insertKey(keyText(w, round), round % 2 == 0, "");
                if (round % 2 == 1) {
                    repository.removeKey(
                        "W" + std::to_string(w) + "." + std::to_string(round - 1) + ".0001",
                        round % 4 == 1);
                }
            }
            return 0;
        }));
    }
    // A reader under the shared lock always finds a whole index.
    Child reader([&] {
        for (int i = 0; i < 200; ++i) {
            // The lock is taken afresh in each pass, which gives waiting writers a turn between
            // reads.
            Repository::RepositoryLock lock(repo.dir(), Repository::RepositoryLock::Shared);
            try {
                const XmlRpcValue index =
                    xmlrpc_util::Parse(readFile((repo / "registry.xml").string()));
                index.structGetValue("active").structSize();
            } catch (...) {
                // Status 1 means the index could not be read, parsed or searched; a failure to
                // take the lock lies outside this try and ends the child with 99.
                return 1;
            }
        }
        return 0;
    });
    // The final state may be compared only after all the writers have ended.
    for (auto& writer : writers) EXPECT_EQ(0, writer->wait());
    EXPECT_EQ(0, reader.wait());

    std::vector<std::string> expected;
    for (int w = 0; w < kWriters; ++w) {
        for (int round = 1; round < kRounds; round += 2)
            expected.push_back("W" + std::to_string(w) + "." + std::to_string(round) + ".0001");
    }
    std::sort(expected.begin(), expected.end());
    const Repository result(repo.path(), false);
    std::vector<std::string> ids;
    for (const KeyPtr& key : result.getKeys()) ids.push_back(key->getId());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(expected, ids);
    EXPECT_EQ(expected.size(), repo.entries("keys").size());
    // 4 writers times 8 rounds, halved, gives 16 removals, each expected once in the history.
    EXPECT_EQ(static_cast<std::size_t>(kWriters * kRounds / 2), result.getHistorySize());
}

TEST(RepositoryProcessesTest, HandlersRunAfterTheLockIsReleased) {
    RepoDir repo;
    // The helper gets the handler's first argument as its repository directory and appends one
    // line per change to a file beside the repository.
    repo.addHandler("opener", std::string("\"") + QV_REPO_HELPER + "\" \"$1\" >>'" +
                                  (repo / ".." / "opened").string() + "'");
    Repository repository(repo.path(), true);
    repository.insertKey(testing::xmlKeyText(keySpec("A.1")), true, "");
    repository.removeKey("A.1.0001", true);
    // The counts show that each handler already sees its change: one key after the insertion, none
    // after the removal. A lock still held would print "locked".
    EXPECT_EQ("free 1\nfree 0\n", testing::readText(repo / ".." / "opened"));
    EXPECT_TRUE(repository.getHandlerErrors().empty());
}

}  // namespace
}  // namespace key
}  // namespace velmora
