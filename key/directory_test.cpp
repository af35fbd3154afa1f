// What whoever may change a repository can plant there, and what a process running as root
// then does: nothing outside the repository, nothing through a link, nothing that hangs.
#include "key/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>

#include "key/key_reader.h"
#include "key/lock_file.h"
#include "key/repository.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/index_value.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {
namespace {

namespace fs = boost::filesystem;
using testing::keySpec;
using testing::messageOf;
using testing::RepoDir;
using testing::xmlKeyText;

class PlantedLinksTest : public ::testing::Test {
  protected:
    PlantedLinksTest() {
        testing::writeText(outside / "victim", "precious");
        ::chmod((outside / "victim").c_str(), 04755);
        Repository repository(repo.path(), true);
        repository.insertKey(xmlKeyText(keySpec("A.1", "tarnel-win", true)), true, "inst");
    }
    // Replaces the repository's `name` by a link to `target`.
    void plant(const std::string& name, const fs::path& target) {
        fs::remove_all(repo / name);
        fs::create_symlink(target, repo / name);
    }
    std::string refused(const std::string& name) const {
        return "Refusing a symbolic link: " + (repo / name).string();
    }

    RepoDir repo;
    testing::TempDir outside;
};

TEST(PlantedDirectoryLinksTest, AreRefusedAndNothingOutsideIsTouched) {
    const struct {
        const char* name;
        bool openingRefused;
        std::function<void(Repository&)> change;
    } cases[] = {
        {"keys", true, [](Repository& r) { r.removeKey("A.1.0001", false); }},
        {"backup", false, [](Repository& r) { r.removeKey("A.1.0001", true); }},
        {"instances", true,
         [](Repository& r) { r.insertKey(xmlKeyText(keySpec("B.1")), true, ""); }},
        {"lock", true, [](Repository& r) { r.removeKey("A.1.0001", true); }},
    };
    for (const auto& c : cases) {
        RepoDir repo;
        testing::TempDir outside;
        testing::writeText(outside / "victim", "precious");
        Repository repository(repo.path(), true);
        repository.insertKey(xmlKeyText(keySpec("A.1", "tarnel-win", true)), true, "inst");
        fs::remove_all(repo / c.name);
        fs::create_symlink(outside.path(), repo / c.name);
        const std::string refused = "Refusing a symbolic link: " + (repo / c.name).string();
        EXPECT_EQ(refused, messageOf([&] { c.change(repository); })) << c.name;
        EXPECT_EQ(c.openingRefused ? refused : "no error",
                  messageOf([&] { Repository(repo.path(), true); }))
            << c.name;
        EXPECT_EQ(std::vector<std::string>{"victim"}, repo.entries(c.name)) << c.name;
        EXPECT_EQ("precious", testing::readText(outside / "victim")) << c.name;
    }
}

TEST_F(PlantedLinksTest, LinkedFilesAreNeitherFollowedNorChanged) {
    // A document that is a link to a setuid program: left out of the keys, and its target
    // keeps its mode when the key it poses as is removed.
    fs::create_symlink(outside / "victim", repo / "keys" / "planted");
    Repository repository(repo.path(), true);
    ASSERT_EQ(1u, repository.getSkippedDocuments().size());
    EXPECT_EQ("planted", repository.getSkippedDocuments().front().first);
    EXPECT_EQ("not a regular file", repository.getSkippedDocuments().front().second);

    // An instance file that is a link to a root-only file: its text never reaches the index,
    // and a new instance id replaces the link, not the file.
    plant("instances/A.1.0001", outside / "victim");
    Repository reread(repo.path(), true);
    std::vector<std::string> reasons;
    for (const auto& skipped : reread.getSkippedDocuments()) reasons.push_back(skipped.second);
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ((std::vector<std::string>{
                  "Refusing a symbolic link: " + (repo / "instances" / "A.1.0001").string(),
                  "not a regular file"}),
              reasons);
    reread.insertKey(xmlKeyText(keySpec("A.1", "tarnel-win", true)), true, "new");
    EXPECT_EQ("new", testing::readText(repo / "instances" / "A.1.0001"));
    EXPECT_FALSE(fs::is_symlink(repo / "instances" / "A.1.0001"));
    EXPECT_EQ(std::string::npos, testing::readText(repo / "registry.xml").find("precious"));

    struct stat st;
    ASSERT_EQ(0, ::stat((outside / "victim").c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);
    EXPECT_EQ("precious", testing::readText(outside / "victim"));
}

TEST_F(PlantedLinksTest, LockFilesThatAreLinksOrFifosAreRefusedAtOnce) {
    plant("lock/repository", outside / "created-by-root");
    EXPECT_EQ(refused("lock/repository"), messageOf([&] { Repository(repo.path(), false); }));
    EXPECT_FALSE(fs::exists(outside / "created-by-root"));

    fs::remove(repo / "lock" / "repository");
    ASSERT_EQ(0, ::mkfifo((repo / "lock" / "repository").c_str(), 0660));
    EXPECT_EQ("Not a regular file: " + (repo / "lock" / "repository").string(),
              messageOf([&] { Repository(repo.path(), false); }));
    EXPECT_EQ(0, lockHolderPid((repo / "lock" / "repository").string()));
}

TEST(RootInARepositoryTest, WhatRootCreatesBelongsToTheRepositoryOwner) {
    ASSERT_EQ(0u, ::geteuid());
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    RepoDir repo;
    for (const char* dir : {"", "/keys", "/backup", "/lock", "/restart"})
        ASSERT_EQ(0, ::chown((repo.path() + dir).c_str(), nobody->pw_uid, nobody->pw_gid));
    Repository repository(repo.path(), true);
    repository.insertKey(xmlKeyText(keySpec("A.1", "tarnel-win", true)), true, "inst");
    repository.removeKey("A.1.0001", true);
    for (const fs::path& file :
         {repo / "registry.xml", repo / "lock" / "repository", repo / "instances",
          repo / "instances" / "A.1.0001", repo / "backup" / repo.entries("backup").front()}) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(file.c_str(), &st)) << file;
        EXPECT_EQ(nobody->pw_uid, st.st_uid) << file;
        EXPECT_EQ(S_ISDIR(st.st_mode) ? 02770u : 0660u, st.st_mode & 07777) << file;
    }
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) ++count;
    return count;
}

TEST(DirectoryTest, OpeningsAndChangesLeaveNoDescriptorOpen) {
    RepoDir repo;
    { Repository(repo.path(), true).insertKey(xmlKeyText(keySpec("W.1")), true, ""); }
    const std::size_t before = openDescriptors();
    {
        Repository repository(repo.path(), true);
        repository.insertKey(xmlKeyText(keySpec("A.1", "tarnel-win", true)), true, "inst");
        repository.removeKey("A.1.0001", true);
        repository.getHistoryItemData(0);
    }
    EXPECT_EQ(before, openDescriptors());
}

TEST(PlantedFilesTest, HugeFilesAndUnstorableNamesAreRefused) {
    RepoDir repo;
    { Repository(repo.path(), true).insertKey(xmlKeyText(keySpec("A.1")), true, ""); }
    // A document name that the index could not carry: left out, and said why.
    testing::writeText(repo / "keys" / "bad\x01name", xmlKeyText(keySpec("B.1", "vexa-unix")));
    Repository repository(repo.path(), true);
    ASSERT_EQ(1u, repository.getSkippedDocuments().size());
    EXPECT_EQ("Key data is not valid: filename contains a control character",
              repository.getSkippedDocuments().front().second);
    // An "info" the size of a disk is not read.
    ASSERT_EQ(0, ::truncate((repo / "info").c_str(), 1L << 40));
    EXPECT_EQ("File is too large: " + (repo / "info").string(),
              messageOf([&] { Repository(repo.path(), true); }));
}

TEST(HostileIndexTest, IsRefusedWithAMessageAndNeverASignal) {
    // A key document read first, as the service always has: its parser leaves libxml2 with a
    // process-wide error handler, which must not swallow the index's messages.
    KeyReader().fromString(testing::xmlKeyText(testing::keySpec("TNL.1")), "keyXXfirst");
    RepoDir repo;
    const std::string file = (repo / "registry.xml").string();
    const std::string prefix = "Cannot parse repository file: \"" + file + "\".\nXMLRPC error: ";
    std::string deep;
    for (int i = 0; i < 60000; ++i) deep += "<value><array><data>";
    // Past libxml2's own limit of 256 levels, which only stops its reader.
    std::string elements = "<value>";
    for (int i = 0; i < 300; ++i) elements += "<a>";
    // An empty value as the 17th: written back, it is a string value one level deeper.
    std::string emptyAtDepth17;
    for (int i = 0; i < 16; ++i) emptyAtDepth17 += "<value><array><data>";
    emptyAtDepth17 += "<value/>";
    for (int i = 0; i < 16; ++i) emptyAtDepth17 += "</data></array></value>";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"<value><i8>-</i8></value>", "Not an integer in <i8>: \"-\""},
        {"<value><i8>9223372036854775808</i8></value>",
         "Integer out of range in <i8>: \"9223372036854775808\""},
        {"<value><ex:i8>-000000000000000000000009223372036854775809</ex:i8></value>",
         "Integer out of range in <ex:i8>: \"-000000000000000000000009223372036854775809\""},
        {"<value><i4></i4></value>", "Not an integer in <i4>: \"\""},
        {"<value><struct><member><name>active</name><value><int>x1</int></value></member>"
         "</struct></value>",
         "Not an integer in <int>: \"x1\""},
        {deep, "Values are nested deeper than 16 levels"},
        {elements, "Elements are nested deeper than 64 levels"},
        {"<value><i4><b>1</b>junk</i4></value>", "An element inside an integer element"},
        // xmlrpc-c's own extension names, and what could hide text from the check.
        {"<value><ex:i8>zz</ex:i8></value>", "Not an integer in <ex:i8>: \"zz\""},
        {"<value><i2><![CDATA[zz]]></i2></value>", "Not an integer in <i2>: \"zz\""},
        {"<value><i4>1&e;</i4></value>", "Not well-formed XML: Entity 'e' not defined"},
        {"<value><i4 " + std::string(60000, 'a') + "=\"1\">zz</i4></value>",
         "Not well-formed XML: Name too long: NCName"},
        // What xmlrpc-c cannot hold, wherever it stands and however it is written: both
        // readers refuse it through one check.
        {"<value><struct><member><name>history</name><value><array><data><value><struct>"
         "<member><name>key_number</name><value>\xf0\x9f\x98\x80</value></member></struct>"
         "</value></data></array></value></member></struct></value>",
         "A character beyond U+FFFF is not accepted"},
        {"<value><struct><member><name>\xf0\x9f\x98\x80</name><value>1</value></member>"
         "</struct></value>",
         "A character beyond U+FFFF is not accepted"},
        {"<value><struct><member><name>a</name><value><string>&#x1F600;</string></value>"
         "</member></struct></value>",
         "A character beyond U+FFFF is not accepted"},
        // A second declaration would set another encoding for the rest.
        {"<?xml version=\"1.0\"?><?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
         "<value><struct/></value>",
         "Not well-formed XML: XML declaration allowed only at the start of the document"},
        // What could be read but never written back.
        {"<value><struct><member><name>a</name><value><double>-inf</double></value></member>"
         "</struct></value>",
         "Not a finite number in <double>: \"-inf\""},
        {emptyAtDepth17, "Values are nested deeper than 16 levels"},
    };
    for (const auto& c : cases) {
        testing::writeText(file, c.text);
        EXPECT_EQ(prefix + c.message, messageOf([&] { Repository(repo.path(), false); }))
            << c.message;
    }
    // Larger than any repository makes it: refused before it is read.
    testing::writeText(file, "");
    ASSERT_EQ(0, ::truncate(file.c_str(), 64 * 1024 * 1024 + 1));
    EXPECT_EQ(prefix + "the file is larger than 67108864 bytes",
              messageOf([&] { Repository(repo.path(), false); }));
}

// What an opening reads, a change writes back so that the next opening reads it again: a
// date-time before the year 1000 keeps its four digits (written as "9991213T…" it was read by
// nobody, and one change made the repository unopenable).
TEST(HostileIndexTest, WhatIsReadIsWrittenBackReadable) {
    RepoDir repo;
    testing::writeText(
        repo / "registry.xml",
        "<value><struct><member><name>active</name><value><struct/></value></member>"
        "<member><name>history</name><value><array><data><value><struct>"
        "<member><name>key_number</name><value><string>OLD.1.0001</string></value></member>"
        "<member><name>remove_time</name><value><dateTime.iso8601>09991213T08:35:18"
        "</dateTime.iso8601></value></member></struct></value></data></array></value></member>"
        "</struct></value>");
    Repository(repo.path(), true)
        .insertKey(testing::xmlKeyText(testing::keySpec("TNL.1")), true, "");
    const Repository reread(repo.path(), false);
    ASSERT_EQ(1u, reread.getHistorySize());
    const xmlrpc_util::IndexDateTime removed =
        xmlrpc_util::fromXmlRpc(reread.get_history_item(0).structGetValue("remove_time"))
            .getDateTime();
    EXPECT_EQ(999u, removed.year);
    EXPECT_EQ(35u, removed.minute);
}

}  // namespace
}  // namespace key
}  // namespace velmora
