// A change's files: staging, the intent record, finishing and recovery after a cut.
#include "key/file_changes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>

#include "tests/repo_fixture.h"

namespace velmora {
namespace key {
namespace {

namespace fs = boost::filesystem;

std::vector<std::string> sortedEntries(const testing::RepoDir& repo, const std::string& dir) {
    std::vector<std::string> names = repo.entries(dir);
    std::sort(names.begin(), names.end());
    return names;
}

class FileChangesTest : public ::testing::Test {
  protected:
    FileChangesTest() {
        ::mkdir((repo / "instances").c_str(), 02770);
        ::mkdir((repo / kStagingDirectory).c_str(), 02770);
        ::chmod((repo / kStagingDirectory).c_str(), 02770);  // past the umask
        testing::writeText(repo / "keys" / "keyOLD", "old document");
        testing::writeText(repo / "instances" / "A.1", "old instance");
        testing::writeText(repo / "registry.xml", "index before");
    }
    // A change that replaces keyOLD by a new document with a new instance id, keeping a backup.
    FileChanges plannedChange(std::string* document, std::string* backup) const {
        FileChanges changes(Directory::open(repo.dir()));
        *document = changes.stageDocument("new document");
        *backup = changes.stageBackup("keyOLD");
        changes.removeAfterCommit("instances", "A.1");  // dropped: the new file replaces it
        changes.stage("instances", "A.1", "new instance");
        changes.removeAfterCommit("keys", "keyOLD");
        return changes;
    }
    testing::RepoDir repo;
};

TEST_F(FileChangesTest, NothingIsVisibleBeforeTheChangeIsWrittenAndRollbackLeavesNothing) {
    std::string document, backup;
    FileChanges changes = plannedChange(&document, &backup);
    EXPECT_EQ((std::vector<std::string>{"keyOLD"}), sortedEntries(repo, "keys"));
    EXPECT_TRUE(repo.entries("backup").empty());
    EXPECT_EQ(3u, repo.entries(kStagingDirectory).size());
    EXPECT_EQ("old instance", testing::readText(repo / "instances" / "A.1"));
    changes.rollback();
    EXPECT_EQ(std::vector<std::string>{"keyOLD"}, sortedEntries(repo, "keys"));
    EXPECT_TRUE(repo.entries("backup").empty());
    EXPECT_TRUE(repo.entries(kStagingDirectory).empty());
    EXPECT_EQ(std::vector<std::string>{"A.1"}, sortedEntries(repo, "instances"));
}

TEST_F(FileChangesTest, FinishGivesTheNamesAndRemoves) {
    std::string document, backup;
    FileChanges changes = plannedChange(&document, &backup);
    EXPECT_TRUE(changes.finish());
    EXPECT_EQ(std::vector<std::string>{document}, sortedEntries(repo, "keys"));
    EXPECT_EQ("new document", testing::readText(repo / "keys" / document));
    EXPECT_EQ("old document", testing::readText(repo / "backup" / backup));
    EXPECT_EQ("new instance", testing::readText(repo / "instances" / "A.1"));
    EXPECT_TRUE(repo.entries(kStagingDirectory).empty());
}

TEST_F(FileChangesTest, RecoveryFinishesAWrittenChangeAndUndoesAnUnwrittenOne) {
    for (const bool written : {true, false}) {
        std::string document, backup;
        FileChanges changes = plannedChange(&document, &backup);
        const Directory root = Directory::open(repo.dir());
        root.replace(kChangeRecordName, changes.record(indexDigest("index after")).text(), "r");
        if (written) root.replace("registry.xml", "index after", "registry");
        // A stray of a change cut short before its record: removed either way.
        testing::writeText(repo / kStagingDirectory / "instances-B1234567", "stray");
        recoverChange(root);
        EXPECT_FALSE(hasChangeRecord(root));
        EXPECT_EQ(written ? std::vector<std::string>{document} : std::vector<std::string>{"keyOLD"},
                  sortedEntries(repo, "keys"));
        EXPECT_EQ(written ? "new instance" : "old instance",
                  testing::readText(repo / "instances" / "A.1"));
        EXPECT_EQ(written ? std::vector<std::string>{backup} : std::vector<std::string>{},
                  sortedEntries(repo, "backup"));
        EXPECT_EQ(std::vector<std::string>{"A.1"}, sortedEntries(repo, "instances"));
        EXPECT_TRUE(repo.entries(kStagingDirectory).empty());
        // Back to the start for the other case.
        recoverChange(root);
        for (const std::string& name : repo.entries("keys"))
            ::unlink((repo / "keys" / name).c_str());
        for (const std::string& name : repo.entries("backup"))
            ::unlink((repo / "backup" / name).c_str());
        testing::writeText(repo / "keys" / "keyOLD", "old document");
        testing::writeText(repo / "instances" / "A.1", "old instance");
        testing::writeText(repo / "registry.xml", "index before");
    }
}

TEST_F(FileChangesTest, NamesWithBlanksSurviveTheRecord) {
    FileChanges changes(Directory::open(repo.dir()));
    changes.stage("instances", "A 1\t%", "x");
    changes.removeAfterCommit("keys", "license (1).xml");
    const ChangeRecord record = changes.record("7-abc");
    const ChangeRecord read = ChangeRecord::parse(record.text());
    ASSERT_EQ(2u, read.steps.size());
    EXPECT_EQ(*changes.stagedName("instances", "A 1\t%"), read.steps[0].name);
    EXPECT_EQ("A 1\t%", read.steps[0].newName);
    EXPECT_EQ("license (1).xml", read.steps[1].name);
    changes.rollback();
}

TEST_F(FileChangesTest, AWrittenChangeThatCannotBeFinishedStopsTheOpening) {
    std::string document, backup;
    FileChanges changes = plannedChange(&document, &backup);
    const Directory root = Directory::open(repo.dir());
    root.replace(kChangeRecordName, changes.record(indexDigest("index before")).text(), "r");
    ::mkdir((repo / "keys" / document).c_str(), 0700);  // the rename cannot be done
    EXPECT_EQ(
        "Cannot finish the interrupted change recorded in: " + (repo / kChangeRecordName).string(),
        testing::messageOf([&] { recoverChange(root); }));
    EXPECT_TRUE(hasChangeRecord(root));  // nothing guessed, nothing lost
    EXPECT_TRUE(fs::exists(repo / kStagingDirectory / *changes.stagedName("keys", document)));
}

// A record whose renames name anything but a staged file onto its own name is not the
// library's: it is refused whole, and nothing it names is touched (undoing a change removes the
// sources of its renames).
TEST_F(FileChangesTest, ARecordThatRenamesOtherFilesIsRefusedWhole) {
    testing::writeText(repo / "keys" / "DOC", "a key");
    testing::writeText(repo / "backup" / "BAK", "a backup");
    const Directory root = Directory::open(repo.dir());
    testing::writeText(repo / "keys" / ".new-panel-upload", "a panel's document");
    const std::string forged[] = {
        "qv-change-record-1\nindex 0-0\nrename keys DOC x\nrename backup BAK y\nend\n",
        "qv-change-record-1\nindex 0-0\nrename keys .new-DOC x\nend\n",
        // The earlier version's form, but not a name it ever staged under in "keys".
        "qv-change-record-1\nindex 0-0\nrename keys .new-panel-upload panel-upload\nend\n",
    };
    for (const std::string& text : forged) {
        root.replace(kChangeRecordName, text, "r");
        EXPECT_EQ("Cannot finish the interrupted change recorded in: " +
                      (repo / kChangeRecordName).string(),
                  testing::messageOf([&] { recoverChange(root); }));
        EXPECT_TRUE(hasChangeRecord(root));
        EXPECT_EQ("a key", testing::readText(repo / "keys" / "DOC"));
        EXPECT_EQ("a backup", testing::readText(repo / "backup" / "BAK"));
        EXPECT_EQ("a panel's document", testing::readText(repo / "keys" / ".new-panel-upload"));
    }
}

// A change an earlier version cut short, which staged ".new-NAME" beside NAME: its record is
// finished, and its leftovers of the exact staged form that the index does not name are swept.
// Any other name is someone's file and stays, also one beginning with ".new-".
TEST_F(FileChangesTest, AnEarlierVersionsChangeIsStillRecovered) {
    testing::writeText(repo / "keys" / ".new-keyAbCd1234", "its new document");
    testing::writeText(repo / "registry.xml",
                       "<value><struct><member><name>filename</name><value><string>"
                       ".new-keyNamed123</string></value></member></struct></value>");
    const Directory root = Directory::open(repo.dir());
    root.replace(kChangeRecordName,
                 "qv-change-record-1\nindex " +
                     indexDigest(testing::readText(repo / "registry.xml")) +
                     "\nrename keys .new-keyAbCd1234 keyAbCd1234\nremove keys keyOLD\nend\n",
                 "r");
    testing::writeText(repo / "keys" / ".new-keyZzzz9999", "a leftover");
    testing::writeText(repo / "backup" / ".new-keyYyyy8888", "a leftover");
    testing::writeText(repo / ".new-registryXxxx7777", "a leftover");
    testing::writeText(repo / "keys" / ".new-keyNamed123", "named by the index");
    testing::writeText(repo / "keys" / ".new-panel-upload", "a panel's document");
    testing::writeText(repo / "keys" / ".new-keyShort", "not the staged form");
    recoverChange(root);  // the earlier version's record first: its staged file is needed
    migrateEarlierStaging(root);
    recoverChange(root);
    EXPECT_FALSE(hasChangeRecord(root));
    EXPECT_EQ((std::vector<std::string>{".new-keyNamed123", ".new-keyShort", ".new-panel-upload",
                                        "keyAbCd1234"}),
              sortedEntries(repo, "keys"));
    EXPECT_EQ("its new document", testing::readText(repo / "keys" / "keyAbCd1234"));
    EXPECT_TRUE(repo.entries("backup").empty());
    EXPECT_FALSE(fs::exists(repo / ".new-registryXxxx7777"));
    EXPECT_TRUE(repo.entries(kStagingDirectory).empty());
    // Once only: a document stored later under such a name is a document like any other.
    testing::writeText(repo / "keys" / ".new-keyLater123", "a later document");
    recoverChange(root);
    EXPECT_EQ("a later document", testing::readText(repo / "keys" / ".new-keyLater123"));
}

// A member may rename the handler directory to "staging": recovery sweeps only the library's
// own staged names, and a record renames only those out of it, so the handlers stay.
TEST_F(FileChangesTest, AHandlerDirectoryRenamedToStagingLosesNothing) {
    fs::remove_all(repo / kStagingDirectory);
    testing::writeText(repo / "restart" / "handler", "#!/bin/sh\n");
    fs::rename(repo / "restart", repo / kStagingDirectory);
    testing::writeText(repo / kStagingDirectory / "keys-AbCd1234", "a leftover");
    const Directory root = Directory::open(repo.dir());
    root.replace(kChangeRecordName, "qv-change-record-2\nindex 0-0\nrename keys handler x\nend\n",
                 "r");
    EXPECT_EQ(
        "Cannot finish the interrupted change recorded in: " + (repo / kChangeRecordName).string(),
        testing::messageOf([&] { recoverChange(root); }));
    root.remove(kChangeRecordName);
    root.replace(kChangeRecordName, "qv-change-record-2\nindex 0-0\nend\n", "r");
    recoverChange(root);
    EXPECT_EQ((std::vector<std::string>{"handler"}), repo.entries(kStagingDirectory));
}

TEST_F(FileChangesTest, ARecordCutShortIsNeverActedOn) {
    std::string document, backup;
    FileChanges changes = plannedChange(&document, &backup);
    const std::string text = changes.record(indexDigest("index before")).text();
    const Directory root = Directory::open(repo.dir());
    root.replace(kChangeRecordName, text.substr(0, text.size() - 4), "r");
    recoverChange(root);
    EXPECT_FALSE(hasChangeRecord(root));
    EXPECT_EQ(std::vector<std::string>{"keyOLD"}, sortedEntries(repo, "keys"));
    EXPECT_EQ("old instance", testing::readText(repo / "instances" / "A.1"));
}

}  // namespace
}  // namespace key
}  // namespace velmora
