#include "key/file_changes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/test_util.h"

namespace velmora {
namespace key {
namespace {

TEST(FileChangesTest, RollbackUndoesEveryStepLastFirst) {
    const testing::TempDir temp;
    testing::writeText(temp / "a", "a1");
    testing::writeText(temp / "b", "b1");
    const Directory dir = Directory::open(temp.path());
    FileChanges changes;
    // Replaced twice: the first recorded content comes back.
    changes.changing(dir, "a");
    dir.replace("a", "a2", "tmp");
    changes.changing(dir, "a");
    dir.replace("a", "a3", "tmp");
    // Created, removed, moved.
    changes.changing(dir, "new");
    dir.replace("new", "n", "tmp");
    const std::string created = dir.createUnique("key", "c");
    changes.created(dir, created);
    changes.changing(dir, "b");
    dir.remove("b");
    testing::writeText(temp / "m", "m");
    ASSERT_TRUE(dir.rename("m", dir, "moved"));
    changes.moved(dir, "m", dir, "moved");
    changes.removeAfterCommit(dir, "a");  // forgotten by the rollback
    changes.rollback();
    EXPECT_EQ((std::vector<std::string>{"a", "b", "m"}), [&] {
        std::vector<std::string> names = dir.list();
        std::sort(names.begin(), names.end());
        return names;
    }());
    EXPECT_EQ("a1", testing::readText(temp / "a"));
    EXPECT_EQ("b1", testing::readText(temp / "b"));
}

TEST(FileChangesTest, CommitCarriesOutRemovalsUnlessTheFileWasTouchedAgain) {
    const testing::TempDir temp;
    for (const char* name : {"old", "reused"}) testing::writeText(temp / name, name);
    const Directory dir = Directory::open(temp.path());
    FileChanges changes;
    changes.removeAfterCommit(dir, "old");
    changes.removeAfterCommit(dir, "reused");
    changes.changing(dir, "reused");  // written again later in the change: it stays
    changes.commit();
    EXPECT_EQ(std::vector<std::string>{"reused"}, dir.list());
    changes.rollback();  // nothing left to undo
    EXPECT_EQ("reused", testing::readText(temp / "reused"));
}

}  // namespace
}  // namespace key
}  // namespace velmora
