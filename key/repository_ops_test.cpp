// The repository's changes on real directories, with the handlers they tell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "key/repository.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {
namespace {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using testing::keySpec;
using testing::RepoDir;
using testing::XmlKeySpec;
using testing::xmlKeyText;

// Keeps the order in which getKeys() yields the keys. Checks that compare this list directly
// depend on that order; where the directory decides it, they use sortedIds() instead.
std::vector<std::string> ids(const Repository& repository) {
    std::vector<std::string> result;
    for (const KeyPtr& key : repository.getKeys()) result.push_back(key->getId());
    return result;
}

// Keys are listed in the order the "keys" directory gives, so most checks sort.
std::vector<std::string> sortedIds(const Repository& repository) {
    std::vector<std::string> result = ids(repository);
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Builds a key document for insertKey() and replaceAllKeys(). The id is the number, a dot and the
// version, and the version here is "0001", so text("M.1") becomes the key M.1.0001. Tests that
// need another version or extra fields fill an XmlKeySpec themselves.
std::string text(const std::string& number, const std::string& product = "tarnel-unix",
                 bool multiple = false) {
    return xmlKeyText(keySpec(number, product, multiple));
}

// gtest builds a new fixture object for each test, so every test starts with its own directory and
// its own record of handler calls. The handler "h" is registered before any repository is opened,
// and its recorded lines, such as "h DIR install --id ...", are what the tests compare.
class RepositoryOpsTest : public ::testing::Test {
  protected:
    RepositoryOpsTest() { repo.addHandler("h"); }
    // Opened with true because the tests change keys through it. Where a test only wants to read
    // back what was stored, it constructs a Repository with false instead.
    Repository open() { return Repository(repo.path(), true); }
    // This and active() go through the directory's index on each call, not through an open
    // Repository, so they check what a change wrote and not what the object holds in memory.
    XmlRpcValue history() const { return repo.readIndex().structGetValue("history"); }
    XmlRpcValue active() const { return repo.readIndex().structGetValue("active"); }
    RepoDir repo;
};

// Dots do not count when an id is looked up: "TN.L7.00.01" and "TNL70001" both find TNL.7.0001,
// because all three are the same once the dots are gone. The key found still reports its id with
// the dots in their proper places, and the error message quotes the id as the caller wrote it.
TEST_F(RepositoryOpsTest, LookupsById) {
    XmlKeySpec noDot = keySpec("ABCD");
    repo.addKey("keyXXa", noDot);
    repo.addKey("keyXXb", keySpec("TNL.7", "vexa-unix"));
    const Repository repository = open();
    EXPECT_EQ("ABCD.0001", repository.getKeyById("ABCD0001")->getId());
    EXPECT_EQ("ABCD.0001", repository.getKeyById("ABCD.0001")->getId());
    EXPECT_EQ("TNL.7.0001", repository.getKeyById("TNL70001")->getId());
    EXPECT_EQ("TNL.7.0001", repository.getKeyById("TN.L7.00.01")->getId());
    EXPECT_EQ("Cannot find a key with ID \"TNL.8.0001\"",
              testing::messageOf([&] { repository.getKeyById("TNL.8.0001"); }));
    EXPECT_THROW(repository.get_key_by_id("none"), ExKeyNotFound);
}

// Three lookups that must not overlap: by instance, by product for a key of one instance only, and
// by product for a several-instance key that has no instance yet. Both vexa-unix keys are
// several-instance ones, so getKeyByProduct() refuses that product although two of its keys are
// present.
TEST_F(RepositoryOpsTest, LookupsByProductAndInstance) {
    Repository repository = open();
    repository.insertKey(text("M.1", "vexa-unix", true), true, "inst-1");
    repository.insertKey(text("M.2", "vexa-unix", true), true, "");
    repository.insertKey(text("S.1", "ferrow-mobile-unix"), true, "");
    EXPECT_EQ("M.1.0001", repository.getKeyByInstance("inst-1")->getId());
    // The second argument plays no part in the match here: M.2 is found because it was inserted
    // without an instance, while M.1 already has inst-1.
    EXPECT_EQ("M.2.0001", repository.getStubByProduct("vexa-unix", "ignored")->getId());
    EXPECT_EQ("S.1.0001", repository.getKeyByProduct("ferrow-mobile-unix")->getId());
    EXPECT_EQ("Cannot find a key for product \"vexa-unix\"",
              testing::messageOf([&] { repository.getKeyByProduct("vexa-unix"); }));
    EXPECT_EQ("Cannot find a key for instance \"inst-2\"",
              testing::messageOf([&] { repository.getKeyByInstance("inst-2"); }));
    EXPECT_EQ("Cannot find a key without an instance for product \"ferrow-mobile-unix\"",
              testing::messageOf([&] { repository.getStubByProduct("ferrow-mobile-unix", ""); }));
    // The instance is kept outside the key document, in a file named after the key's full id whose
    // whole content is the instance id.
    EXPECT_EQ("inst-1", testing::readText(repo / "instances" / "M.1.0001"));
}

// A unified key and a win or unix key of the same family exclude each other, whichever of them
// came first. The win and unix keys of one family live side by side, and keys of different
// families never conflict, even when one of them is unified.
TEST_F(RepositoryOpsTest, FamilyConflicts) {
    struct Case {
        std::string existing, inserted;
        bool replaces;
    };
    const Case cases[] = {
        {"tarnel-win", "tarnel-unified", true},
        {"tarnel-unified", "tarnel-unix", true},
        {"tarnel-win", "tarnel-unix", false},
        {"vexa-win", "vexa-unified", true},
        {"vexa-unix", "vexa-unified", true},
        {"vexa-unix", "vexa-win", false},
        {"ferrow-mobile-unix", "ferrow-mobile-unified", true},
        {"ferrow-mobile-win", "ferrow-mobile-unified", true},
        {"tarnel-unified", "vexa-unified", false},
        {"tarnel-win", "vexa-unified", false},
    };
    // Each case gets a fresh directory, since keys left by an earlier case could be replaced by
    // the next one. The fixture's handler belongs to the fixture's own directory, so "h" has to be
    // added again here.
    for (const Case& c : cases) {
        RepoDir dir;
        dir.addHandler("h");
        Repository repository(dir.path(), true);
        repository.insertKey(text("OLD.1", c.existing), true, "");
        repository.insertKey(text("NEW.1", c.inserted), true, "");
        // Compared without sorting: a key that stays is expected before the newly inserted one.
        const std::vector<std::string> expectedIds =
            c.replaces ? std::vector<std::string>{"NEW.1.0001"}
                       : std::vector<std::string>{"OLD.1.0001", "NEW.1.0001"};
        EXPECT_EQ(expectedIds, ids(repository)) << c.existing << " " << c.inserted;
        // A replacement is told as one install call carrying --replace with the old id, and back()
        // confirms that no separate remove call follows it.
        const std::string install = "h DIR install --id NEW.1.0001 --product " + c.inserted +
                                    (c.replaces ? " --replace OLD.1.0001" : "");
        EXPECT_EQ(install, dir.calls().back());
    }
}

// Keys for several instances of one product can coexist as long as both their numbers and their
// instances differ. Each step below breaks one of these conditions and checks that exactly one key
// gives way.
TEST_F(RepositoryOpsTest, SeveralInstanceRules) {
    Repository repository = open();
    repository.insertKey(text("M.1", "vexa-unix", true), true, "inst-1");
    repository.insertKey(text("M.2", "vexa-unix", true), true, "inst-2");
    EXPECT_EQ((std::vector<std::string>{"M.1.0001", "M.2.0001"}), sortedIds(repository));
    // Same number: replaces.
    XmlKeySpec sameNumber = keySpec("M.1", "vexa-unix", true);
    // The new version gives the id M.1.0002, so this is not the same id inserted again, and inst-3
    // belongs to no other key. Only the shared number M.1 can make it replace M.1.0001.
    sameNumber.version = "0002";
    repository.insertKey(xmlKeyText(sameNumber), true, "inst-3");
    EXPECT_EQ((std::vector<std::string>{"M.1.0002", "M.2.0001"}), sortedIds(repository));
    // Same instance: replaces.
    repository.insertKey(text("M.4", "vexa-unix", true), true, "inst-2");
    EXPECT_EQ((std::vector<std::string>{"M.1.0002", "M.4.0001"}), sortedIds(repository));
    // One instance only: replaces the first key of its product in the repository's order,
    // whatever its number.
    const std::string first = ids(Repository(repo.path(), false)).front();
    const std::string second = first == "M.1.0002" ? "M.4.0001" : "M.1.0002";
    repository.insertKey(text("S.9", "vexa-unix"), true, "");
    EXPECT_EQ(sorted({second, "S.9.0001"}), sortedIds(repository));
    EXPECT_EQ("h DIR install --id S.9.0001 --product vexa-unix --replace " + first,
              repo.calls().back());
}

// Follows one removal through everything it touches: the handler call, the key document, the
// backup copy, the instance file, the history item and the active list, and finally the history
// accessors of a repository opened afterwards.
TEST_F(RepositoryOpsTest, RemoveKeepingTheBackup) {
    Repository repository = open();
    XmlKeySpec fields = keySpec("M.1", "vexa-unix", true);
    fields.updateTicket = "cookie-1";
    fields.managedBy = "panel";
    fields.extra =
        "<key-server-url type='string'>https://ka.example.test:8443/rpc</key-server-url>";
    repository.insertKey(xmlKeyText(fields), true, "inst-1");
    // Taken while the key is still active, because the removal moves its text to the backup
    // directory. The check near the end shows that the history names the backup file and not this
    // old document name.
    const std::string document = repository.getKeyById("M.1.0001")->getFileName();
    // Drops the install call recorded by the insert, so that the removal has to account for the
    // whole list compared next.
    repo.clearCalls();
    repository.removeKey("M.1.0001", true);
    EXPECT_EQ((std::vector<std::string>{"h DIR remove --id M.1.0001 --product vexa-unix "
                                        "--instanceid inst-1"}),
              repo.calls());
    EXPECT_TRUE(repo.entries("keys").empty());
    ASSERT_EQ(1u, repo.entries("backup").size());
    EXPECT_EQ(xmlKeyText(fields), testing::readText(repo / "backup" / repo.entries("backup")[0]));
    // With a backup kept, the instance file stays after the removal; RemoveWithoutBackup shows
    // that it goes when no backup is asked for.
    EXPECT_TRUE(fs::exists(repo / "instances" / "M.1.0001"));
    const XmlRpcValue item = history().arrayGetItem(0);
    EXPECT_EQ("M.1.0001", item.structGetValue("key_number").getString());
    EXPECT_EQ("vexa-unix", item.structGetValue("key_product_name").getString());
    EXPECT_EQ("https://ka.example.test:8443/rpc",
              item.structGetValue("key_server_url").getString());
    EXPECT_EQ("cookie-1", item.structGetValue("key_update_cookie").getString());
    EXPECT_EQ(repo.entries("backup")[0], item.structGetValue("filename").getString());
    EXPECT_EQ("inst-1", item.structGetValue("instance_id").getString());
    EXPECT_EQ("panel", item.structGetValue("managed_by").getString());
    // The moment of removal is not known exactly, so the test only requires that it does not lie
    // in the future.
    const DateTime removed = xmlrpc_util::time_from_xmlrpc(item.structGetValue("remove_time"));
    EXPECT_LE(removed, get_current_time());
    EXPECT_FALSE(active().structHasKey("M.1.0001"));
    EXPECT_NE(document, item.structGetValue("filename").getString());

    // Opened anew so that the accessors must work from the written index and the backup file.
    // getHistoryItemData() has to return the document byte for byte as it was inserted.
    const Repository reread(repo.path(), false);
    EXPECT_EQ(1u, reread.getHistorySize());
    EXPECT_EQ("inst-1", reread.getHistoryItemInstanceID(0));
    EXPECT_EQ("panel", reread.getHistoryItemManagedBy(0));
    EXPECT_EQ("https://ka.example.test:8443/rpc", reread.getHistoryItemKaUrl(0));
    EXPECT_EQ(xmlKeyText(fields), reread.getHistoryItemData(0));
}

// A backup is 0660 like every file of the repository, whatever mode its document had (one a
// panel's tool stored 0600, say).
TEST_F(RepositoryOpsTest, BackupsAreReadableByTheGroup) {
    // Each round puts the same key back as a file, bypassing insertKey(), so that the document can
    // have a mode the repository would not have given it. The repository is opened inside the
    // loop, after that file is in place.
    for (const mode_t mode : {0600, 0640, 0660}) {
        repo.addKey("doc", keySpec("B.1"));
        ::chmod((repo / "keys" / "doc").c_str(), mode);
        Repository repository = open();
        repository.removeKey("B.1.0001", true);
        ASSERT_EQ(1u, repo.entries("backup").size());
        const fs::path backup = repo / "backup" / repo.entries("backup")[0];
        struct stat st;
        ASSERT_EQ(0, ::stat(backup.c_str(), &st));
        // The mask removes the file type bits from st_mode and keeps the permission bits with
        // setuid, setgid and sticky, so any of those three being set would fail the check too.
        EXPECT_EQ(0660u, st.st_mode & 07777) << std::oct << mode;
        EXPECT_EQ(xmlKeyText(keySpec("B.1")), testing::readText(backup));
        // Empties the backup directory again, so that the next mode also finds exactly one file
        // there.
        fs::remove(backup);
    }
}

// Without a backup the history item remains, but it has no "filename", and getHistoryItemData()
// returns an empty text instead of throwing. The key names no server of its own, so the item
// records the default URL.
TEST_F(RepositoryOpsTest, RemoveWithoutBackup) {
    Repository repository = open();
    repository.insertKey(text("M.1", "vexa-unix", true), true, "inst-1");
    repository.removeKey("M.1.0001", false);
    EXPECT_TRUE(repo.entries("keys").empty());
    EXPECT_TRUE(repo.entries("backup").empty());
    EXPECT_TRUE(repo.entries("instances").empty());
    const XmlRpcValue item = history().arrayGetItem(0);
    EXPECT_FALSE(item.structHasKey("filename"));
    EXPECT_FALSE(item.structHasKey("key_update_cookie"));
    EXPECT_FALSE(item.structHasKey("managed_by"));
    EXPECT_EQ(Repository::DEFAULT_KEY_SERVER_URL,
              item.structGetValue("key_server_url").getString());
    EXPECT_EQ("", repository.getHistoryItemData(0));
    // An id that is only in the history does not count as present, so removing it a second time
    // fails as for an unknown key.
    EXPECT_EQ("Cannot find a key with ID \"M.1.0001\"",
              testing::messageOf([&] { repository.removeKey("M.1.0001", false); }));
}

// A repository kept open reads its files again for every change: a document rewritten in place
// since the last pass, however alike the file looks, and a new instance file are both seen,
// while the keys that callers hold from before stay as they were.
TEST_F(RepositoryOpsTest, EachChangeSeesFilesRewrittenSinceTheLastOne) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    repo.addKey("keyXXdoc002", keySpec("M.1", "vexa-unix", true));
    Repository repository = open();
    // Held across the change on purpose. The removal reads the files again and builds a new key
    // with inst-9, while this pointer must go on showing the key as it was before the instance
    // file existed.
    const KeyPtr before = repository.getKeyById("M.1.0001");
    // TNL.8 is as long as TNL.1, so the rewritten document has the same size as well. Only reading
    // its content again shows that TNL.8.0001 now exists and can be removed.
    testing::rewriteKeepingStamp(repo / "keys" / "keyXXdoc001", text("TNL.8"));
    testing::writeText(repo / "instances" / "M.1.0001", "inst-9");
    repository.removeKey("TNL.8.0001", false);
    EXPECT_EQ((std::vector<std::string>{"M.1.0001"}), ids(repository));
    EXPECT_EQ("inst-9", repository.getKeyById("M.1.0001")->getInstanceId());
    EXPECT_EQ("", before->getInstanceId());
}

// A change first reads the files and brings the index up to date, and only then looks for the key.
// The exception for the unknown id therefore leaves the refreshed index on disk, for removeKey()
// and modifyUpdateTime() alike.
TEST_F(RepositoryOpsTest, AChangeOfAnUnknownKeyStillWritesTheRefreshedIndex) {
    Repository repository = open();
    repo.addKey("keyXXlate01", keySpec("LATE.1"));  // not in the index yet
    EXPECT_EQ("Cannot find a key with ID \"X.1\"",
              testing::messageOf([&] { repository.removeKey("X.1", true); }));
    EXPECT_TRUE(active().structHasKey("LATE.1.0001"));
    repo.addKey("keyXXlate02", keySpec("LATE.2", "vexa-unix"));
    EXPECT_THROW(repository.modifyUpdateTime("X.1", TIME_NEVER), ExKeyNotFound);
    EXPECT_TRUE(active().structHasKey("LATE.2.0001"));
}

// The bound is 101 items. After the round with i == 100 the history is exactly full and M.1000 is
// still in it; the round with i == 101 pushes it out. Items are listed newest first, so index 0 is
// M.1101 (1000 + 101) and index 100 is M.1001.
TEST_F(RepositoryOpsTest, HistoryKeepsOneHundredAndOneItems) {
    Repository repository = open();
    for (int i = 0; i < 102; ++i) {
        const std::string number = "M." + std::to_string(1000 + i);
        repository.insertKey(text(number, "vexa-unix", true), true, "inst-" + std::to_string(i));
        repository.removeKey(number + ".0001", true);
        if (i == 100) {
            EXPECT_EQ(101u, repository.getHistorySize());
            EXPECT_TRUE(fs::exists(repo / "instances" / "M.1000.0001"));
        }
    }
    EXPECT_EQ(101u, repository.getHistorySize());
    EXPECT_EQ("M.1101.0001",
              repository.get_history_item(0).structGetValue("key_number").getString());
    EXPECT_EQ("M.1001.0001",
              repository.get_history_item(100).structGetValue("key_number").getString());
    // The dropped item's instance file went with it; its backup copy stays.
    EXPECT_FALSE(fs::exists(repo / "instances" / "M.1000.0001"));
    EXPECT_TRUE(fs::exists(repo / "instances" / "M.1001.0001"));
    EXPECT_EQ(102u, repo.entries("backup").size());
}

// An id is not active and in the history at once. Inserting A.1.0001 again removes its history
// item together with its backup file, and B.1.0001 keeps both of its own.
TEST_F(RepositoryOpsTest, InsertingAnIdAgainClearsItsHistory) {
    Repository repository = open();
    repository.insertKey(text("A.1"), true, "");
    repository.removeKey("A.1.0001", true);
    repository.insertKey(text("B.1", "vexa-unix"), true, "");
    repository.removeKey("B.1.0001", true);
    ASSERT_EQ(2u, repo.entries("backup").size());
    repository.insertKey(text("A.1"), true, "");
    EXPECT_EQ(1u, repository.getHistorySize());
    EXPECT_EQ("B.1.0001", repository.get_history_item(0).structGetValue("key_number").getString());
    EXPECT_EQ(1u, repo.entries("backup").size());
}

// The time asked for is raised to the key's own update date when it is earlier. A.1 has
// 2030-06-01: a time in 2031 is taken as it is, and one in 2029 becomes that date. A key whose
// date is never stays at never whatever is asked, even for TIME_INSTANT.
TEST_F(RepositoryOpsTest, ModifyUpdateTime) {
    Repository repository = open();
    XmlKeySpec fields = keySpec("A.1");
    fields.updateDate = "2030-06-01";
    repository.insertKey(xmlKeyText(fields), true, "");
    repository.insertKey(text("N.1", "vexa-unix"), true, "");  // update date never
    repo.clearCalls();

    const ptime later(Date(2031, 5, 7), time_duration(13, 5, 9));
    repository.modifyUpdateTime("A.1.0001", later);
    EXPECT_EQ(later, repository.getActiveKeyUpdateTime("A.1.0001"));
    // A second repository reads the time back, which shows that it was stored and not just kept by
    // the object that changed it.
    EXPECT_EQ(later, Repository(repo.path(), false).getActiveKeyUpdateTime("A.1.0001"));

    const ptime earlier(Date(2029, 1, 1), time_duration(1, 0, 0));
    // The id is written without dots, which finds the key as in the lookups. The time is before
    // the key's own date, so it is not the one that takes effect.
    repository.modifyUpdateTime("A10001", earlier);
    const DateTime floored = repository.getActiveKeyUpdateTime("A.1.0001");
    EXPECT_EQ(Date(2030, 6, 1), floored.date());

    repository.modifyUpdateTime("N.1.0001", later);
    EXPECT_EQ(TIME_NEVER, repository.getActiveKeyUpdateTime("N.1.0001"));
    repository.modifyUpdateTime("N.1.0001", TIME_INSTANT);
    EXPECT_EQ(TIME_NEVER, repository.getActiveKeyUpdateTime("N.1.0001"));

    const std::vector<std::string> calls = repo.calls();
    // Four changes give four calls, so the handlers are told even when the request leaves the time
    // at never.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("h DIR reschedule --id A.1.0001 --update-time 2031-05-07 13:05:09", calls[0]);
    // The handler receives the id as the caller wrote it, here without dots, but the time that
    // took effect and not the one requested. The expected text is built from the stored value, so
    // the time of day need not be assumed.
    EXPECT_EQ("h DIR reschedule --id A10001 --update-time " +
                  boost::gregorian::to_iso_extended_string(floored.date()) + " " +
                  boost::posix_time::to_simple_string(floored.time_of_day()),
              calls[1]);
    EXPECT_EQ("h DIR reschedule --id N.1.0001 --update-time never", calls[2]);
    EXPECT_EQ("Cannot find a key with ID \"X.1\"",
              testing::messageOf([&] { repository.modifyUpdateTime("X.1", later); }));
    // Reading the time of an unknown key does not throw: it returns TIME_NEVER, the same value as
    // for a key that never updates. Only the change reports the missing id.
    EXPECT_EQ(TIME_NEVER, repository.getActiveKeyUpdateTime("X.1"));
}

// Old keys are matched with new ones by the same conflict rules as on insert. A.1 (tarnel-win)
// gives way to C.1 (tarnel-unified) and is named in that install call, while B.1 has no successor
// and gets a remove call, which comes before the installs.
TEST_F(RepositoryOpsTest, ReplaceAllKeys) {
    Repository repository = open();
    repository.insertKey(text("A.1", "tarnel-win"), true, "");
    repository.insertKey(text("B.1", "vexa-unix"), true, "");
    repo.clearCalls();
    repository.replaceAllKeys({text("C.1", "tarnel-unified"), text("D.1", "ferrow-mobile-unix")});
    EXPECT_EQ((std::vector<std::string>{"C.1.0001", "D.1.0001"}), ids(repository));
    EXPECT_EQ((std::vector<std::string>{
                  "h DIR remove --id B.1.0001 --product vexa-unix",
                  "h DIR install --id C.1.0001 --product tarnel-unified --replace A.1.0001",
                  "h DIR install --id D.1.0001 --product ferrow-mobile-unix",
              }),
              repo.calls());
    EXPECT_EQ(2u, repository.getHistorySize());
    EXPECT_EQ(2u, repo.entries("keys").size());
    // Both old keys went to the history, but replaceAllKeys() keeps no backup documents for them.
    EXPECT_TRUE(repo.entries("backup").empty());

    repo.clearCalls();
    // An empty list is a valid request that removes every key. The two removals add to the two
    // items from before, which makes four in the history.
    repository.replaceAllKeys({});
    EXPECT_TRUE(ids(repository).empty());
    EXPECT_TRUE(repo.entries("keys").empty());
    EXPECT_EQ(4u, repository.getHistorySize());
    EXPECT_EQ(0u, active().structSize());
    // The order of the two remove calls is left open, so both sides are compared sorted.
    EXPECT_EQ((std::vector<std::string>{"h DIR remove --id C.1.0001 --product tarnel-unified",
                                        "h DIR remove --id D.1.0001 --product ferrow-mobile-unix"}),
              sorted(repo.calls()));
}

TEST_F(RepositoryOpsTest, ReplaceAllKeysRollsBackAfterAFailure) {
    Repository repository = open();
    repository.insertKey(text("A.1"), true, "");
    // The index text and the document names are saved before the attempt, because the rollback
    // must restore the same file content and the same names, not merely an equivalent set of keys.
    const std::string before = testing::readText(repo / "registry.xml");
    const std::vector<std::string> documents = repo.entries("keys");
    repo.clearCalls();
    // The second new document is cut short on disk, so reading it back fails after the first
    // one was stored and the old key moved to the history.
    XmlKeySpec large = keySpec("B.1", "vexa-unix");
    // An XML comment of 20000 characters makes the document larger than the 8192 bytes allowed
    // below without changing any field of the key. The document of C.1 has no such padding, so it
    // is stored first.
    large.extra = "<!--" + std::string(20000, 'x') + "-->";
    // The callback reports by number: 0 means that the change threw and the open repository still
    // lists only A.1.0001, 1 that it did not throw, and 2 that it threw but left another list in
    // memory.
    const int status = testing::withFileSizeLimit(8192, [&] {
        try {
            repository.replaceAllKeys({text("C.1", "vexa-win"), xmlKeyText(large)});
            return 1;
        } catch (const std::exception&) {
            return ids(repository) == std::vector<std::string>{"A.1.0001"} ? 0 : 2;
        }
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(documents, repo.entries("keys"));
    EXPECT_EQ(before, testing::readText(repo / "registry.xml"));
    // Handlers run only once a change has succeeded, so one that was rolled back is never told to
    // them.
    EXPECT_TRUE(repo.calls().empty());
    // A parse error ends the operation before anything is locked.
    XmlKeySpec bad = keySpec("B.1", "vexa-unix");
    bad.updateDate = "not-a-date";
    EXPECT_THROW(repository.replaceAllKeys({text("C.1", "vexa-win"), xmlKeyText(bad)}),
                 std::exception);
    EXPECT_EQ(documents, repo.entries("keys"));
}

// Run with and without a backup, since the old key is put away differently in each case. Either
// way the failed insert must leave the documents, the index, the instance file, the history and
// the keys in memory as they were, with no stray backup copy.
TEST_F(RepositoryOpsTest, FailedInsertLeavesTheOldKeyInPlace) {
    for (const bool keepBackup : {false, true}) {
        RepoDir dir;
        dir.addHandler("h");
        Repository repository(dir.path(), true);
        repository.insertKey(text("A.1", "vexa-unix", true), true, "inst-a");
        const std::vector<std::string> documents = dir.entries("keys");
        const std::string index = testing::readText(dir / "registry.xml");
        dir.clearCalls();
        // The replacement (same number) cannot be stored: a directory stands where its
        // instance file must be written.
        XmlKeySpec replacement = keySpec("A.1", "vexa-unix", true);
        replacement.version = "0002";
        // The path is the new key's instance file, named by the id A.1.0002. The entry inside
        // keeps the directory from being empty, so neither a rename over it nor a plain removal
        // can clear the way.
        fs::create_directories(dir / "instances" / "A.1.0002" / "occupied");
        EXPECT_THROW(repository.insertKey(xmlKeyText(replacement), keepBackup, "inst-c"),
                     std::exception);
        EXPECT_EQ(documents, dir.entries("keys")) << keepBackup;
        EXPECT_TRUE(dir.entries("backup").empty()) << keepBackup;
        EXPECT_EQ("inst-a", testing::readText(dir / "instances" / "A.1.0001"));
        EXPECT_EQ(index, testing::readText(dir / "registry.xml"));
        EXPECT_TRUE(dir.calls().empty());
        EXPECT_EQ((std::vector<std::string>{"A.1.0001"}), ids(repository));
        EXPECT_EQ("inst-a", repository.getKeyById("A.1.0001")->getInstanceId());
        EXPECT_EQ(0u, repository.getHistorySize());
    }
}

// Old and new key share the id A.1.0001 and so the same instance file. A rollback that restored
// only the document would leave the key without inst-a, or with inst-b from the failed insert.
TEST_F(RepositoryOpsTest, FailedReinsertOfTheSameIdRestoresItsInstanceFile) {
    Repository repository = open();
    repository.insertKey(text("A.1", "vexa-unix", true), false, "inst-a");
    const std::vector<std::string> documents = repo.entries("keys");
    const std::string index = testing::readText(repo / "registry.xml");
    // The new document is cut short on disk, so reading it back fails after the old key's
    // document and instance file were removed.
    XmlKeySpec large = keySpec("A.1", "vexa-unix", true);
    large.extra = "<!--" + std::string(20000, 'x') + "-->";
    const int status = testing::withFileSizeLimit(8192, [&] {
        try {
            repository.insertKey(xmlKeyText(large), false, "inst-b");
            return 1;
        } catch (const std::exception&) {
            return 0;
        }
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("inst-a", testing::readText(repo / "instances" / "A.1.0001"));
    EXPECT_EQ(documents, repo.entries("keys"));
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));
    // Read by a repository opened after the failure, so the restored files themselves must give
    // the old key.
    EXPECT_EQ((std::vector<std::string>{"A.1.0001"}), ids(Repository(repo.path(), false)));
}

// A history full to its bound whose oldest item, OLD.1.0001, left its instance file behind, and
// an active tarnel-win key K.1.0001 that a tarnel-unified key replaces.
void fillHistoryEndingWithOld(const RepoDir& repo) {
    Repository(repo.path(), true).insertKey(text("K.1", "tarnel-win", true), true, "");
    // Read after K.1 was inserted, so that the index written back below still lists it as active;
    // only the history is exchanged.
    XmlRpcValue index = repo.readIndex();
    XmlRpcValue history = XmlRpcValue::makeArray();
    const auto item = [](const std::string& id, const std::string& product) {
        XmlRpcValue entry = XmlRpcValue::makeStruct();
        entry.structSetValue("key_number", XmlRpcValue::makeString(id));
        entry.structSetValue("key_product_name", XmlRpcValue::makeString(product));
        return entry;
    };
    // These 100 items and OLD.1 make up the full 101. The history runs from newest to oldest, so
    // the item appended last is the first to be dropped.
    for (int i = 0; i < 100; ++i)
        history.arrayAppendItem(item("F." + std::to_string(i) + ".0001", "vexa-unix"));
    XmlRpcValue old = item("OLD.1.0001", "tarnel-win");
    old.structSetValue("instance_id", XmlRpcValue::makeString("inst-of-old"));
    history.arrayAppendItem(old);
    index.structSetValue("history", history);
    repo.writeIndex(index);
    testing::writeText(repo / "instances" / "OLD.1.0001", "inst-of-old");
}

// Replacing K.1 puts it at the front of the full history, so the item of OLD.1.0001 has to go. The
// inserted key has that same id: were the old instance file still there when the key is read back,
// the key would take inst-of-old as its instance. Both ways of inserting and both kinds of key are
// tried.
TEST(HistoryBoundTest, APushedOutItemsInstanceFileIsGoneBeforeTheKeyIsReadBack) {
    for (const bool multiple : {false, true}) {
        for (const bool replaceAll : {false, true}) {
            RepoDir repo;
            fillHistoryEndingWithOld(repo);
            Repository repository(repo.path(), true);
            const std::string unified = text("OLD.1", "tarnel-unified", multiple);
            if (replaceAll) {
                repository.replaceAllKeys({unified});
            } else {
                repository.insertKey(unified, false, "");
            }
            const std::string which = std::string(multiple ? "several" : "one") + " instance(s), " +
                                      (replaceAll ? "replaceAllKeys" : "insertKey");
            EXPECT_EQ((std::vector<std::string>{"OLD.1.0001"}), ids(repository)) << which;
            EXPECT_EQ("", repository.getKeyById("OLD.1.0001")->getInstanceId()) << which;
            EXPECT_FALSE(fs::exists(repo / "instances" / "OLD.1.0001")) << which;
            // The 100 filler items and K.1 give 101; the item of OLD.1.0001 is no longer among
            // them.
            EXPECT_EQ(101u, repository.getHistorySize()) << which;
            EXPECT_EQ("K.1.0001",
                      repository.get_history_item(0).structGetValue("key_number").getString());
        }
    }
}

// The reverse of the test above: the instance file of the dropped history item is deleted before
// the new document is read back, so when that reading fails the file must return along with the
// old index.
TEST(HistoryBoundTest, AFailedChangeBringsThePushedOutInstanceFileBack) {
    RepoDir repo;
    fillHistoryEndingWithOld(repo);
    const std::string index = testing::readText(repo / "registry.xml");
    XmlKeySpec large = keySpec("OLD.1", "tarnel-unified");
    large.extra = "<!--" + std::string(20000, 'x') + "-->";
    const int status = testing::withFileSizeLimit(8192, [&] {
        try {
            Repository(repo.path(), true).insertKey(xmlKeyText(large), false, "");
            return 1;
        } catch (const std::exception&) {
            return 0;
        }
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("inst-of-old", testing::readText(repo / "instances" / "OLD.1.0001"));
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));
}

TEST_F(RepositoryOpsTest, KeyIdsThatAreNotFileNamesAreRefused) {
    Repository repository = open();
    // Number and version are joined by a dot, so this id reads "../registry.xml". As a file name
    // below "instances" it would lead back to the repository's own index, which is why the id is
    // refused before anything is stored.
    XmlKeySpec escaping = keySpec("../registry");
    escaping.version = "xml";
    EXPECT_EQ("Key id is not usable as a file name: \"../registry.xml\"",
              testing::messageOf([&] { repository.insertKey(xmlKeyText(escaping), true, "x"); }));
    // A leading dot is the changes' own: an instance file ".new-X" is a staged one.
    EXPECT_EQ("Key id is not usable as a file name: \".new-X.0001\"", testing::messageOf([&] {
                  repository.insertKey(xmlKeyText(keySpec(".new-X", "vexa-unix", true)), true, "i");
              }));
    EXPECT_TRUE(repo.entries("keys").empty());
    EXPECT_TRUE(fs::exists(repo / "registry.xml"));
}

// Handlers answer "products" with lines of product, version and an optional instance, separated by
// tabs. The command is $2 because the directory comes first. For inst-1 the line naming that
// instance wins; inst-2 falls back to the line without one, and a product nobody lists gives an
// empty version.
TEST_F(RepositoryOpsTest, GetProductVersionPrefersAnExactInstance) {
    repo.addHandler("a_shared", "[ \"$2\" = products ] && printf 'vexa-unix\\t1.0\\n'");
    repo.addHandler("b_exact", "[ \"$2\" = products ] && printf 'vexa-unix\\t2.0\\tinst-1\\n'");
    Repository repository = open();
    EXPECT_EQ("2.0", repository.getProductVersion("vexa-unix", "inst-1"));
    EXPECT_EQ("1.0", repository.getProductVersion("vexa-unix", "inst-2"));
    EXPECT_EQ("", repository.getProductVersion("tarnel-unix", "inst-1"));
}

TEST_F(RepositoryOpsTest, NewInstanceFromTheHandlers) {
    // The handler first announces under "features" that it can make new instances, then prints one
    // when called with "new_instance". Its sixth argument is the product, as the expected result
    // shows.
    repo.addHandler("n",
                    "case \"$2\" in features) echo 'new_instance 1';; "
                    "new_instance) echo \"inst-for-$6\";; esac");
    Repository repository = open();
    EXPECT_EQ("inst-for-vexa-unix", repository.getNewInstance("vexa-unix"));
}

TEST_F(RepositoryOpsTest, CleanupHistoryOfOneServer) {
    Repository repository = open();
    // Leaves one history item with a backup by inserting a key and removing it at once. The
    // server's URL travels from the key document into the history item, where the cleanup finds
    // it.
    const auto insertFrom = [&](const std::string& number, const std::string& url, bool multiple) {
        XmlKeySpec fields = keySpec(number, "vexa-unix", multiple);
        fields.extra = "<key-server-url type='string'>" + url + "</key-server-url>";
        repository.insertKey(xmlKeyText(fields), true, multiple ? "inst-" + number : "");
        repository.removeKey(number + ".0001", true);
    };
    insertFrom("A.1", "https://KA.example.test/xmlrpc", true);
    insertFrom("B.1", "https://other.example.test/xmlrpc", false);
    insertFrom("C.1", "http://ka.example.test:80/", false);
    ASSERT_EQ(3u, repo.entries("backup").size());
    // Servers are compared without regard to upper or lower case in the host or to the path, and a
    // missing port counts as the scheme's default. A.1 matches because https implies 443; B.1 has
    // another host, and C.1 uses http on port 80.
    repository.cleanupHistory("https://ka.example.test:443/other");
    EXPECT_EQ(3u, repository.getHistorySize());
    EXPECT_EQ(2u, repo.entries("backup").size());
    EXPECT_FALSE(fs::exists(repo / "instances" / "A.1.0001"));
    // The newest item comes first, so A.1, removed first, is at index 2. Cleaning keeps the item
    // and its "instance_id" but drops the backup, the instance file and the fields that went with
    // them.
    const XmlRpcValue cleaned = repository.get_history_item(2);
    EXPECT_EQ("A.1.0001", cleaned.structGetValue("key_number").getString());
    EXPECT_FALSE(cleaned.structHasKey("filename"));
    EXPECT_FALSE(cleaned.structHasKey("key_update_cookie"));
    EXPECT_TRUE(cleaned.structHasKey("instance_id"));
    EXPECT_TRUE(repository.get_history_item(0).structHasKey("filename"));
    EXPECT_TRUE(repository.get_history_item(1).structHasKey("filename"));
}

TEST_F(RepositoryOpsTest, RunInstallHandlers) {
    Repository repository = open();
    repository.insertKey(text("A.1"), true, "");
    repo.clearCalls();
    // Tells the handlers about a key that is already installed. The call has the same form as
    // after an insert, without --replace, since no key gives way.
    repository.runInstallHandlers(*repository.getKeyById("A.1.0001"));
    EXPECT_EQ((std::vector<std::string>{"h DIR install --id A.1.0001 --product tarnel-unix"}),
              repo.calls());
}

// A handler that exits with an error does not undo the change or make insertKey() throw. The
// failure is kept for getHandlerErrors(), with one entry for z_fails and none for "h", and the key
// is found on disk by a second repository.
TEST_F(RepositoryOpsTest, HandlerFailuresAreCollectedAfterTheChange) {
    repo.addHandler("z_fails", "exit 9");
    Repository repository = open();
    repository.insertKey(text("A.1"), true, "");
    EXPECT_EQ(1u, repository.getHandlerErrors().size());
    EXPECT_EQ((std::vector<std::string>{"A.1.0001"}), ids(Repository(repo.path(), false)));
}

}  // namespace
}  // namespace key
}  // namespace velmora
