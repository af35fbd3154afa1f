// Opening repositories: the reading pass, reconciliation and the index write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <functional>
#include <set>

#include "key/change_record.h"
#include "key/errors.h"
#include "key/file_stamp.h"
#include "key/repository.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {
namespace {

namespace fs = boost::filesystem;
using testing::keySpec;
using testing::RepoDir;

ino_t inodeOf(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t modeOf(const fs::path& path) {
    struct stat st;
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

XmlRpcValue str(const std::string& s) { return XmlRpcValue::makeString(s); }

XmlRpcValue record(std::initializer_list<std::pair<const char*, XmlRpcValue>> members) {
    XmlRpcValue value = XmlRpcValue::makeStruct();
    for (const auto& m : members) value.structSetValue(m.first, m.second);
    return value;
}

XmlRpcValue index(const XmlRpcValue& active, const XmlRpcValue& history) {
    return record({{"active", active}, {"history", history}});
}

XmlRpcValue array(std::initializer_list<XmlRpcValue> items) {
    XmlRpcValue value = XmlRpcValue::makeArray();
    for (const auto& item : items) value.arrayAppendItem(item);
    return value;
}

std::vector<std::string> ids(const Repository& repository) {
    std::vector<std::string> result;
    const auto all = repository.getAllKeys();
    for (auto it = all.first; it != all.second; ++it) result.push_back(it->getId());
    return result;
}

class RepositoryOpenTest : public ::testing::Test {
  protected:
    // Opens the repository read-only in a child process while another process holds a shared
    // lock, so that the opening parses everything, finds the index to repair and waits for the
    // exclusive lock; runs `whileWaiting` then, releases the reader, and expects the opening
    // to end with `keys` keys.
    void openWhileAReaderHolds(std::size_t keys, const std::function<void()>& whileWaiting) {
        testing::Signal held, release;
        testing::Child reader([&] {
            Repository::RepositoryLock lock(repo.dir(), Repository::RepositoryLock::Shared);
            held.notify();
            release.waitFor();
            return 0;
        });
        ASSERT_EQ('x', held.waitFor());
        testing::Child opener([&] {
            const Repository repository(repo.path(), false);
            return repository.getKeys().size() == keys ? 0 : 1;
        });
        ASSERT_TRUE(testing::waitUntilBlockedOnLock(opener.pid()));
        whileWaiting();
        release.notify();
        EXPECT_EQ(0, reader.wait());
        EXPECT_EQ(0, opener.wait());
    }

    // Opens once for writing so that the index is consistent; returns its inode.
    ino_t consistent() {
        Repository(repo.path(), true);
        return inodeOf(repo / "registry.xml");
    }
    RepoDir repo;
};

TEST_F(RepositoryOpenTest, InfoHeaderMustStartTheFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"qv-key-repository-1.0\n", "no error"},
        {"qv-key-repository-1.0\nmore text", "no error"},
        {"\nqv-key-repository-1.0\n", "Invalid repository: improper info"},
        {"qv-key-repository-1.0", "Invalid repository: improper info"},
        {"qv-key-repository-2.0\n", "Invalid repository: improper info"},
    };
    for (const auto& c : cases) {
        testing::writeText(repo / "info", c.first);
        EXPECT_EQ(c.second, testing::messageOf([&] { Repository(repo.path(), true); })) << c.first;
        // A repository opened for reading does not look at the header.
        EXPECT_EQ("no error", testing::messageOf([&] { Repository(repo.path(), false); }));
    }
    fs::remove(repo / "info");
    EXPECT_EQ("Cannot open file: " + (repo / "info").string(),
              testing::messageOf([&] { Repository(repo.path(), true); }));
}

TEST_F(RepositoryOpenTest, MissingIndexIsWrittenEmptyIndexIsAnError) {
    {
        const Repository repository(repo.path(), false);
        EXPECT_TRUE(ids(repository).empty());
    }
    const XmlRpcValue written = repo.readIndex();
    EXPECT_EQ(0u, written.structGetValue("active").structSize());
    EXPECT_EQ(XMLRPC_TYPE_ARRAY, written.structGetValue("history").getType());
    EXPECT_EQ(0u, written.structGetValue("history").arraySize());
    EXPECT_EQ(0660, modeOf(repo / "registry.xml"));
    EXPECT_EQ((std::vector<std::string>{"backup", "info", "instances", "keys", "lock",
                                        "registry.xml", "restart", "staging"}),
              repo.entries(""));

    testing::writeText(repo / "registry.xml", "");
    EXPECT_EQ("Empty repository file: " + (repo / "registry.xml").string(),
              testing::messageOf([&] { Repository(repo.path(), false); }));
    testing::writeText(repo / "registry.xml", "garbage");
    EXPECT_EQ("Cannot parse repository file: \"" + (repo / "registry.xml").string() +
                  "\".\nXMLRPC error: Expected <param> to have 1 children, found 0",
              testing::messageOf([&] { Repository(repo.path(), false); }));
    EXPECT_THROW(Repository(repo.path(), false), ExOpenRepositoryRegistry);
}

TEST_F(RepositoryOpenTest, InstancesDirectoryIsCreatedWithoutEscalating) {
    const ino_t before = consistent();
    fs::remove(repo / "instances");
    Repository repository(repo.path(), false);
    EXPECT_EQ(02770, modeOf(repo / "instances"));
    EXPECT_EQ(before, inodeOf(repo / "registry.xml"));
}

TEST_F(RepositoryOpenTest, DocumentWithoutEntryIsRegistered) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    testing::XmlKeySpec dated = keySpec("TNL.2", "vexa-unix");
    dated.updateDate = "2027-03-31";
    repo.addKey("keyXXdoc002", dated);
    consistent();
    const Repository repository(repo.path(), false);
    EXPECT_EQ(2u, repository.getKeys().size());
    const XmlRpcValue active = repo.readIndex().structGetValue("active");
    const XmlRpcValue entry = active.structGetValue("TNL.2.0001");
    EXPECT_EQ("keyXXdoc002", entry.structGetValue("filename").getString());
    EXPECT_EQ("vexa-unix", entry.structGetValue("key_product_name").getString());
    const DateTime due = xmlrpc_util::time_from_xmlrpc(entry.structGetValue("update_time"));
    EXPECT_EQ(Date(2027, 3, 31), due.date());
    EXPECT_EQ(0, due.time_of_day().fractional_seconds());
    EXPECT_EQ("never",
              active.structGetValue("TNL.1.0001").structGetValue("update_time").getString());
    EXPECT_EQ(due, repository.getActiveKeyUpdateTime("TNL.2.0001"));
}

TEST_F(RepositoryOpenTest, FileNameIsCorrectedWhenItDiffersOnly) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    const ino_t before = consistent();
    { Repository reread(repo.path(), false); }
    EXPECT_EQ(before, inodeOf(repo / "registry.xml"));  // equal values: nothing to write

    XmlRpcValue changed = repo.readIndex();
    changed.structGetValue("active")
        .structGetValue("TNL.1.0001")
        .structSetValue("filename", str("other"));
    repo.writeIndex(changed);
    const ino_t wrong = inodeOf(repo / "registry.xml");
    { Repository reread(repo.path(), false); }
    EXPECT_NE(wrong, inodeOf(repo / "registry.xml"));
    EXPECT_EQ("keyXXdoc001", repo.readIndex()
                                 .structGetValue("active")
                                 .structGetValue("TNL.1.0001")
                                 .structGetValue("filename")
                                 .getString());
}

TEST_F(RepositoryOpenTest, EntryWithoutDocumentIsAnIndexOnlyKeyUnlessItConflicts) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1", "tarnel-win"));
    const XmlRpcValue entry = record({{"key_product_name", str("vexa-unix")},
                                      {"filename", str("keyXXgone01")},
                                      {"key_update_cookie", str("c1")}});
    const XmlRpcValue conflicting = record({{"key_product_name", str("tarnel-unified")}});
    const XmlRpcValue broken = record({{"filename", str("x")}});
    repo.writeIndex(index(
        record({{"OLD.0001", entry}, {"UNI.0001", conflicting}, {"BAD.0001", broken}}), array({})));
    const Repository repository(repo.path(), false);
    EXPECT_EQ((std::vector<std::string>{"TNL.1.0001", "OLD.0001"}), ids(repository));
    const KeyPtr old = repository.getKeyById("OLD.0001");
    EXPECT_TRUE(dynamic_cast<UnknownKey*>(old.get()));
    EXPECT_EQ("vexa-unix", old->getProduct());
    EXPECT_EQ("c1", old->getUpdateTicket());
    const XmlRpcValue active = repo.readIndex().structGetValue("active");
    EXPECT_TRUE(active.structHasKey("OLD.0001"));
    EXPECT_FALSE(active.structHasKey("UNI.0001"));
    EXPECT_FALSE(active.structHasKey("BAD.0001"));
}

TEST_F(RepositoryOpenTest, EntryMatchingADocumentIdWithoutDotsIsKept) {
    testing::XmlKeySpec fields = keySpec("TNL");
    fields.version = "0001";
    repo.addKey("keyXXdoc001", fields);
    consistent();
    XmlRpcValue written = repo.readIndex();
    written.structGetValue("active").structSetValue(
        "TNL0001", record({{"key_product_name", str("tarnel-unix")}}));
    repo.writeIndex(written);
    const Repository repository(repo.path(), false);
    EXPECT_EQ((std::vector<std::string>{"TNL.0001"}), ids(repository));
}

// Every member of "active" is made a key first: one without a product is dropped, also when a
// document has its id without the dots (it used to stay forever).
TEST_F(RepositoryOpenTest, AnEntryWithoutProductIsDroppedBesideADocumentOfItsId) {
    testing::XmlKeySpec fields = keySpec("TNL");
    fields.version = "0001";
    repo.addKey("keyXXdoc001", fields);
    consistent();
    XmlRpcValue written = repo.readIndex();
    written.structGetValue("active").structSetValue("TNL0001", record({{"filename", str("x")}}));
    repo.writeIndex(written);
    const Repository repository(repo.path(), false);
    EXPECT_EQ((std::vector<std::string>{"TNL.0001"}), ids(repository));
    EXPECT_FALSE(repo.readIndex().structGetValue("active").structHasKey("TNL0001"));
}

// Where the design names a message, the caller sees it: of the lock file, of the header, of
// the backup name, and the value layer's words for an index that is no struct (as an error
// like any other index that cannot be read, not an XML-RPC fault).
TEST_F(RepositoryOpenTest, FailuresSayWhatTheDesignSays) {
    const std::string index = (repo / "registry.xml").string();
    const std::string notAStruct =
        "Cannot parse repository file: \"" + index + "\".\nXMLRPC error: Value is not a struct";
    testing::writeText(index, "<value><i4>1</i4></value>");
    EXPECT_EQ(notAStruct, testing::messageOf([&] { Repository(repo.path(), false); }));
    testing::writeText(index,
                       "<value><struct><member><name>active</name><value><i4>1</i4></value>"
                       "</member></struct></value>");
    EXPECT_EQ(notAStruct, testing::messageOf([&] { Repository(repo.path(), true); }));
    fs::remove(index);

    const testing::TempDir other;
    EXPECT_EQ("Cannot open file: " + (other / "missing" / "info").string(),
              testing::messageOf([&] { Repository((other / "missing").string(), true); }));
    EXPECT_EQ("Cannot create: " + (other / "missing" / "lock" / "repository").string() +
                  ": No such file or directory",
              testing::messageOf([&] { Repository((other / "missing").string(), false); }));

    repo.addKey("keyXXdoc001", keySpec("B.1"));
    {
        Repository repository(repo.path(), true);
        fs::remove_all(repo / "backup");
        EXPECT_EQ("mkstemp failed: " + (repo / "backup" / "keyXXXXXXXX").string() +
                      ": No such file or directory",
                  testing::messageOf([&] { repository.removeKey("B.1.0001", true); }));
    }
    fs::remove_all(repo / "lock");
    EXPECT_EQ(
        "Cannot create: " + (repo / "lock" / "repository").string() + ": No such file or directory",
        testing::messageOf([&] { Repository(repo.path(), false); }));
}

TEST_F(RepositoryOpenTest, HistoryItemsWithoutNumberGoWithTheirBackups) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    testing::writeText(repo / "backup" / "keyXXbak001", "old");
    testing::writeText(repo / "backup" / "keyXXbak002", "kept");
    consistent();
    XmlRpcValue written = repo.readIndex();
    written.structSetValue(
        "history", array({record({{"filename", str("keyXXbak001")}}),
                          record({{"key_number", str("X.1")}, {"filename", str("keyXXbak002")}}),
                          record({{"filename", str("../info")}})}));
    repo.writeIndex(written);
    const ino_t before = inodeOf(repo / "registry.xml");
    const Repository repository(repo.path(), false);
    EXPECT_NE(before, inodeOf(repo / "registry.xml"));
    EXPECT_EQ(1u, repository.getHistorySize());
    EXPECT_EQ((std::vector<std::string>{"keyXXbak002"}), repo.entries("backup"));
    EXPECT_TRUE(fs::exists(repo / "info"));  // a name that is not a plain file name
}

TEST_F(RepositoryOpenTest, UnusableDocumentsAreSkipped) {
    repo.addKey("keyXXgood01", keySpec("TNL.1"));
    repo.addKeyFile("keyXXbad001", "not a key");
    repo.addKeyFile("keyXXbad002", "<key format=\"quillstone-3\"><unclosed></key>");
    fs::create_directory(repo / "instances");
    repo.addKey("keyXXsingle", keySpec("ONE.1", "vexa-unix"));
    testing::writeText(repo / "instances" / "ONE.1.0001", "inst");  // not allowed for it
    repo.addKey("keyXXmulti1", keySpec("MUL.1", "ferrow-mobile-unix", true));
    testing::writeText(repo / "instances" / "MUL.1.0001", "inst-9");
    testing::XmlKeySpec escaping = keySpec("../registry");
    escaping.version = "xml";
    repo.addKey("keyXXescape", escaping);
    // The reader's words would repeat the update ticket (a line saved with a carriage return).
    repo.addKeyFile("keyXXticket",
                    "-----BEGIN TARNEL ADDITIONAL KEY-----\n"
                    "update_password='pw-SECRET-91c'\r\n"
                    "key_number='TNL.00054321.0002'\nname='tarnel8-gameserver'\n"
                    "lim_date=20301231\nlicense_update_date=20270115\n"
                    "-----END TARNEL ADDITIONAL KEY-----\n");
    fs::create_directory(repo / "keys" / "subdir");
    const Repository repository(repo.path(), false);
    const auto& skipped = repository.getSkippedDocuments();
    const auto ticket = std::find_if(skipped.begin(), skipped.end(),
                                     [](const auto& s) { return s.first == "keyXXticket"; });
    ASSERT_NE(skipped.end(), ticket);
    EXPECT_EQ("update_password: not a valid value (not shown: it is the update ticket)",
              ticket->second);
    EXPECT_EQ((std::vector<std::string>{"MUL.1.0001", "TNL.1.0001"}), [&] {
        std::vector<std::string> v = ids(repository);
        std::sort(v.begin(), v.end());
        return v;
    }());
    EXPECT_EQ("inst-9", repository.getKeyById("MUL.1.0001")->getInstanceId());
    EXPECT_TRUE(fs::exists(repo / "registry.xml"));
    EXPECT_EQ("InstanceID not required for \"vexa-unix\" key", testing::messageOf([&] {
                  Repository(repo.path(), false).readKey(repo / "keys" / "keyXXsingle");
              }));
    EXPECT_EQ("Key id is not usable as a file name: \"../registry.xml\"", testing::messageOf([&] {
                  Repository(repo.path(), false).readKey(repo / "keys" / "keyXXescape");
              }));
}

TEST_F(RepositoryOpenTest, ReadOnlyOpeningWaitsForReadersBeforeItRepairs) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    consistent();
    repo.addKey("keyXXdoc002", keySpec("TNL.2", "vexa-unix"));  // needs an entry
    openWhileAReaderHolds(2, [&] {
        EXPECT_FALSE(repo.readIndex().structGetValue("active").structHasKey("TNL.2.0001"));
    });
    EXPECT_TRUE(repo.readIndex().structGetValue("active").structHasKey("TNL.2.0001"));
}

// Between the shared pass and the exclusive one another process may change anything: the
// exclusive pass must read what changed, whatever the shared pass had parsed.
TEST_F(RepositoryOpenTest, ChangesBetweenTheTwoPassesAreSeen) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    consistent();
    repo.addKey("keyXXdoc002", keySpec("TNL.2", "vexa-unix"));  // needs an entry
    openWhileAReaderHolds(2, [&] {
        // The opener has parsed everything once; now a document and the index are replaced.
        testing::writeText(repo / "replacement",
                           testing::xmlKeyText(keySpec("TNL.9", "ferrow-mobile-win")));
        fs::rename(repo / "replacement", repo / "keys" / "keyXXdoc001");
        XmlRpcValue changed = repo.readIndex();
        changed.structSetValue("marker", str("written in between"));
        testing::writeText(repo / "index.new", xmlrpc_util::Serialize(changed));
        fs::rename(repo / "index.new", repo / "registry.xml");
    });
    const XmlRpcValue result = repo.readIndex();
    EXPECT_EQ("written in between", result.structGetValue("marker").getString());
    const XmlRpcValue active = result.structGetValue("active");
    EXPECT_TRUE(active.structHasKey("TNL.9.0001"));
    EXPECT_TRUE(active.structHasKey("TNL.2.0001"));
    EXPECT_FALSE(active.structHasKey("TNL.1.0001"));  // its file now holds another key
}

// The same, with the document and the index rewritten in place: same inodes, sizes and times.
TEST_F(RepositoryOpenTest, RewritesInPlaceBetweenThePassesAreSeen) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    repo.writeIndex(record({{"marker", str("before")}}));
    consistent();
    repo.addKey("keyXXdoc002", keySpec("TNL.2", "vexa-unix"));  // needs an entry
    openWhileAReaderHolds(2, [&] {
        testing::rewriteKeepingStamp(repo / "keys" / "keyXXdoc001",
                                     testing::xmlKeyText(keySpec("TNL.8")));
        std::string index = testing::readText(repo / "registry.xml");
        index.replace(index.find("before"), 6, "after!");
        testing::rewriteKeepingStamp(repo / "registry.xml", index);
    });
    const XmlRpcValue result = repo.readIndex();
    EXPECT_EQ("after!", result.structGetValue("marker").getString());
    const XmlRpcValue active = result.structGetValue("active");
    EXPECT_TRUE(active.structHasKey("TNL.8.0001"));
    EXPECT_TRUE(active.structHasKey("TNL.2.0001"));
    EXPECT_FALSE(active.structHasKey("TNL.1.0001"));
}

// The service's re-read: a new view takes over the keys of unchanged documents (not parsed
// again) and sees every change since the old one read.
TEST_F(RepositoryOpenTest, ANewViewTakesOverWhatTheOldOneReadAndSeesTheRest) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    repo.addKey("keyXXdoc002", keySpec("TNL.2", "vexa-unix"));
    Repository old(repo.path(), true);
    const KeyPtr unchanged = old.getKeyById("TNL.1.0001");
    testing::rewriteKeepingStamp(repo / "keys" / "keyXXdoc002",
                                 testing::xmlKeyText(keySpec("TNL.3", "vexa-unix")));
    XmlRpcValue index = repo.readIndex();
    index.structSetValue("marker", str("another writer"));
    repo.writeIndex(index);

    const Repository next(repo.path(), true, old);
    EXPECT_TRUE(old.getKeys().empty());
    EXPECT_EQ(unchanged.get(), next.getKeyById("TNL.1.0001").get());
    EXPECT_EQ("keyXXdoc002", next.getKeyById("TNL.3.0001")->getFileName());
    EXPECT_THROW(next.getKeyById("TNL.2.0001"), ExKeyNotFound);
    EXPECT_EQ("another writer", next.getIndex().get("marker").getString());
    EXPECT_TRUE(repo.readIndex().structGetValue("active").structHasKey("TNL.3.0001"));
}

// A new view opens only the documents whose file changed since the old one read it, once the
// files had settled when they were read (so the test waits for that); a rewrite in place that
// keeps the size and the modification time is a change.
TEST_F(RepositoryOpenTest, ANewViewOpensOnlyTheDocumentsThatChanged) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    repo.addKey("keyXXdoc002", keySpec("TNL.2", "vexa-unix"));
    repo.addKey("keyXXdoc003", keySpec("TNL.4", "vexa-unix"));
    consistent();
    ::sleep(kStampSettleSeconds + 1);
    Repository old(repo.path(), true);
    const testing::OpenWatch watch(repo / "keys");
    testing::rewriteKeepingStamp(repo / "keys" / "keyXXdoc002",
                                 testing::xmlKeyText(keySpec("TNL.3", "vexa-unix")));
    watch.opened();  // the rewrite's own opening

    Repository next(repo.path(), true, old);
    EXPECT_EQ(std::set<std::string>{"keyXXdoc002"}, watch.opened());
    EXPECT_EQ((std::vector<std::string>{"TNL.1.0001", "TNL.3.0001", "TNL.4.0001"}), [&] {
        std::vector<std::string> sorted = ids(next);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }());
    // A change's pass under the exclusive lock opens only the document that changed within the
    // settling time, again.
    next.modifyUpdateTime("TNL.1.0001", boost::posix_time::from_iso_string("20990101T000000"));
    EXPECT_EQ(std::set<std::string>{"keyXXdoc002"}, watch.opened());
}

// Every file of "keys" is a key document, whatever its name: a document another tool stored as
// ".new-panel-upload" is registered by a first opening, kept by a repairing one, and survives a
// change (a change stages in a directory of its own).
TEST_F(RepositoryOpenTest, ADocumentNamedLikeAStagedFileIsADocument) {
    repo.addKey(".new-panel-upload", keySpec("PNL.1"));
    {
        Repository repository(repo.path(), true);
        EXPECT_EQ((std::vector<std::string>{"PNL.1.0001"}), ids(repository));
        repository.insertKey(testing::xmlKeyText(keySpec("TNL.1", "vexa-unix")), true, "");
    }
    ::unlink((repo / "registry.xml").c_str());
    const Repository reread(repo.path(), false);
    EXPECT_EQ(".new-panel-upload", reread.getKeyById("PNL.1.0001")->getFileName());
    EXPECT_EQ(2u, reread.getKeys().size());
    EXPECT_TRUE(fs::exists(repo / "keys" / ".new-panel-upload"));
}

// An index another writer kept compact can grow when written in this one; a change never
// writes one that no opening would read again (64 MiB): it fails and leaves the files alone.
TEST_F(RepositoryOpenTest, AChangeNeverWritesAnIndexTooLargeToRead) {
    // ">" is written "&gt;": 24 MB of it become 96 MB.
    std::string compact =
        "<value><struct><member><name>active</name><value><struct/></value></member>";
    for (const char* name : {"a", "b", "c"})
        compact += std::string("<member><name>") + name + "</name><value>" +
                   std::string(8 << 20, '>') + "</value></member>";
    compact += "</struct></value>";
    testing::writeText(repo / "registry.xml", compact);
    Repository repository(repo.path(), false);
    EXPECT_EQ("Cannot write: " + (repo / "registry.xml").string() + ": File too large",
              testing::messageOf(
                  [&] { repository.insertKey(testing::xmlKeyText(keySpec("TNL.1")), true, ""); }));
    EXPECT_EQ(compact, testing::readText(repo / "registry.xml"));
    EXPECT_TRUE(repo.entries("keys").empty());
}

// A lookup reads the index and the one document it names, and writes nothing, also where an
// opening would repair the index for another key.
TEST_F(RepositoryOpenTest, ALookupReadsTheIndexAndOneDocumentAndWritesNothing) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    repo.addKey("keyXXdoc002", keySpec("TNL.2", "vexa-unix"));
    const ino_t before = consistent();
    repo.addKey("keyXXdoc003", keySpec("TNL.3", "lorva-web"));  // an opening registers it
    repo.addKeyFile("keyXXbad001", "not a key");
    Repository repository;
    repository.setPath(repo.path());
    const KeyPtr key = repository.lookupKey("TNL10001");
    ASSERT_TRUE(key);
    EXPECT_EQ("TNL.1.0001", key->getId());
    EXPECT_EQ("keyXXdoc001", key->getFileName());
    EXPECT_EQ((std::vector<std::string>{"TNL.1.0001"}), ids(repository));
    EXPECT_EQ(TIME_NEVER, repository.getActiveKeyUpdateTime("TNL.1.0001"));
    EXPECT_EQ(before, inodeOf(repo / "registry.xml"));
    EXPECT_FALSE(repo.readIndex().structGetValue("active").structHasKey("TNL.3.0001"));
}

// A preview's opening reconciles in memory what an opening would repair on disk, and touches
// nothing: no index written, no backup of a re-added key removed, no "instances" made, a
// change cut short left to the next opening.
TEST_F(RepositoryOpenTest, AnOpeningWithoutWritingSeesTheRepairAndTouchesNothing) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    testing::writeText(repo / "backup" / "keyXXbak001", "old");
    consistent();
    XmlRpcValue written = repo.readIndex();
    written.structSetValue(
        "history",
        array({record({{"key_number", str("TNL.2.0001")}, {"filename", str("keyXXbak001")}})}));
    repo.writeIndex(written);
    repo.addKey("keyXXdoc002", keySpec("TNL.2", "vexa-unix"));  // added again, by hand
    fs::remove(repo / "instances");
    testing::writeText(repo / kChangeRecordName, "cut short");
    const ino_t before = inodeOf(repo / "registry.xml");
    Repository repository;
    repository.setPath(repo.path());
    repository.openWithoutWriting();
    std::vector<std::string> found = ids(repository);
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{"TNL.1.0001", "TNL.2.0001"}), found);
    EXPECT_EQ(0u, repository.getHistorySize());
    EXPECT_EQ(before, inodeOf(repo / "registry.xml"));
    EXPECT_TRUE(fs::exists(repo / "backup" / "keyXXbak001"));
    EXPECT_FALSE(fs::exists(repo / "instances"));
    EXPECT_EQ("cut short", testing::readText(repo / kChangeRecordName));
}

// Where the index cannot vouch for the key as an opening would find it, the lookup finds
// nothing (and writes nothing): the caller opens the repository.
TEST(RepositoryLookupTest, FindsNothingWhereTheIndexAndTheDocumentDisagree) {
    using Change = std::function<void(const RepoDir&, XmlRpcValue&)>;
    const auto entry = [](XmlRpcValue& index) -> XmlRpcValue {
        return index.structGetValue("active").structGetValue("TNL.9.0001");
    };
    const std::pair<const char*, Change> cases[] = {
        {"no entry",
         [](const RepoDir&, XmlRpcValue& index) { index.structSetValue("active", record({})); }},
        {"an entry without its document",
         [](const RepoDir& r, XmlRpcValue&) { fs::remove(r / "keys" / "keyXXdoc009"); }},
        {"a document holding another key",
         [](const RepoDir& r, XmlRpcValue&) { r.addKey("keyXXdoc009", keySpec("TNL.8")); }},
        {"another product",
         [&](const RepoDir&, XmlRpcValue& index) {
             entry(index).structSetValue("key_product_name", str("vexa-unix"));
         }},
        {"a second entry of the id without its dots",
         [](const RepoDir&, XmlRpcValue& index) {
             index.structGetValue("active").structSetValue(
                 "TNL90001", record({{"key_product_name", str("tarnel-unix")}}));
         }},
        {"an update ticket that is no string",
         [&](const RepoDir&, XmlRpcValue& index) {
             entry(index).structSetValue("key_update_cookie", XmlRpcValue::makeInt(7));
         }},
        {"an entry without its due time",
         [](const RepoDir&, XmlRpcValue& index) {
             index.structGetValue("active").structSetValue(
                 "TNL.9.0001", record({{"key_product_name", str("tarnel-unix")},
                                       {"filename", str("keyXXdoc009")}}));
         }},
        {"the key still in the history",
         [](const RepoDir&, XmlRpcValue& index) {
             index.structSetValue("history", array({record({{"key_number", str("TNL.9.0001")}})}));
         }},
        {"an instance file of a single-instance key",
         [](const RepoDir& r, XmlRpcValue&) {
             testing::writeText(r / "instances" / "TNL.9.0001", "i");
         }},
        {"a change cut short",
         [](const RepoDir& r, XmlRpcValue&) { testing::writeText(r / kChangeRecordName, "x"); }},
    };
    const auto found = [](const RepoDir& r) {
        Repository repository;
        repository.setPath(r.path());
        return repository.lookupKey("TNL.9.0001") != nullptr;
    };
    for (const auto& c : cases) {
        const RepoDir r;
        r.addKey("keyXXdoc009", keySpec("TNL.9"));
        { Repository(r.path(), true); }
        ASSERT_TRUE(found(r));
        XmlRpcValue index = r.readIndex();
        c.second(r, index);
        r.writeIndex(index);
        const ino_t before = inodeOf(r / "registry.xml");
        EXPECT_FALSE(found(r)) << c.first;
        EXPECT_EQ(before, inodeOf(r / "registry.xml")) << c.first;
    }
}

TEST_F(RepositoryOpenTest, OtherIndexMembersAreKept) {
    repo.addKey("keyXXdoc001", keySpec("TNL.1"));
    XmlRpcValue extra =
        index(record({{"TNL.1.0001",
                       record({{"key_product_name", str("tarnel-unix")}, {"note", str("mine")}})}}),
              array({}));
    extra.structSetValue("panel", str("data"));
    repo.writeIndex(extra);
    { Repository repository(repo.path(), false); }
    const XmlRpcValue written = repo.readIndex();
    EXPECT_EQ("data", written.structGetValue("panel").getString());
    EXPECT_EQ("mine", written.structGetValue("active")
                          .structGetValue("TNL.1.0001")
                          .structGetValue("note")
                          .getString());
}

TEST_F(RepositoryOpenTest, HandlersServeTheRepositoryDirectory) {
    Repository repository(repo.path(), false);
    ASSERT_EQ(1u, repository.getHandlers().size());
    const auto* handlers = dynamic_cast<Handlers*>(repository.getHandlers().front().get());
    ASSERT_TRUE(handlers);
    EXPECT_EQ(repo / "restart", handlers->getDir());
    repository.setPath("/elsewhere");
    EXPECT_EQ(fs::path("/elsewhere/restart"), handlers->getDir());
    EXPECT_EQ(fs::path("/elsewhere/keys"), repository.get_subpath("keys"));
}

}  // namespace
}  // namespace key
}  // namespace velmora
