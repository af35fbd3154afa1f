// Which texts the index can carry, and how texts are shown.
#include "key/storable_text.h"

#include <gtest/gtest.h>

#include "key/key_reader.h"
#include "key/repository.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {
namespace {

// The lines must bring their own line breaks. Values go in unescaped, so a test can place any byte
// between the quotes.
std::string additional(const std::string& lines, const std::string& number = "A.0001") {
    return "-----BEGIN TARNEL ADDITIONAL KEY-----\nkey_number='" + number + "'\n" + lines +
           "-----END TARNEL ADDITIONAL KEY-----\n";
}

// Every text a key hands to the index is refused when the index could not carry it back.
TEST(StorableTextTest, KeysWithTextsTheIndexCannotCarryAreRefused) {
    // The UTF-8 cases are a byte that never starts a sequence, an overlong form and a surrogate.
    // The characters the index cannot hold are well-formed: F0 9F 94 91 is U+1F511, beyond the
    // Basic Multilingual Plane, and EF BF BE is U+FFFE. An update_password is reported as
    // update_ticket, the name the check uses.
    const struct {
        std::string lines;
        std::string message;
    } cases[] = {
        {"product_name='x\x01y'\n",
         "Key data is not valid: product_name contains a control character"},
        {"product_name='x\ry'\n",
         "Key data is not valid: product_name contains a control character"},
        {"product_name='x\xffy'\n", "Key data is not valid: product_name is not valid UTF-8"},
        {"product_name='x\xc0\xafy'\n", "Key data is not valid: product_name is not valid UTF-8"},
        {"product_name='x\xed\xa0\x80'\n",
         "Key data is not valid: product_name is not valid UTF-8"},
        {"product_name='\xf0\x9f\x94\x91'\n",
         "Key data is not valid: product_name contains a character the index cannot hold"},
        {"product_name='\xef\xbf\xbe'\n",
         "Key data is not valid: product_name contains a character the index cannot hold"},
        {"product_name='p'\nupdate_password='s\x1b[2J'\n",
         "Key data is not valid: update_ticket contains a control character"},
        {"product_name='p'\nkey_server_url='https://a\x7f'\n",
         "Key data is not valid: key_server_url contains a control character"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message,
                  testing::messageOf([&] { KeyReader().fromString(additional(c.lines), "k"); }))
            << c.lines;
    }
    // The reference &#13; turns into a carriage return only when the XML is parsed, so this passes
    // only if the check sees the decoded value and not the document's bytes.
    testing::XmlKeySpec fields = testing::keySpec("A.1");
    fields.managedBy = "pa&#13;nel";
    EXPECT_EQ(
        "Key data is not valid: managed_by contains a control character",
        testing::messageOf([&] { KeyReader().fromString(testing::xmlKeyText(fields), "k"); }));
}

TEST(StorableTextTest, AcceptedNastyValuesRoundTripThroughTheIndex) {
    // Markup characters, a CDATA end, outer blanks and text that already looks escaped would each
    // reveal a missing or doubled escape or a trim. EF BF BD is U+FFFD, the highest character
    // checkUtf8 accepts.
    const std::string values[] = {
        "tab\there", "<&>\"'",       "]]>", "  padded  ", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
        "&amp;",     "\xef\xbf\xbd",
    };
    testing::RepoDir repo;
    Repository repository(repo.path(), true);
    int n = 0;
    for (const std::string& value : values) {
        const std::string id = "N." + std::to_string(1000 + n++);
        repository.insertKey(
            additional("product_name='" + value + "'\nupdate_password='" + value + "'\n",
                       id + ".0001"),
            true, "");
        // The removal is what puts the key's texts into the history read below.
        repository.removeKey(id + ".0001", true);
    }
    // The index reads back, and the history holds every text unchanged.
    const XmlRpcValue index = xmlrpc_util::Parse(testing::readText(repo / "registry.xml"));
    // A second Repository on the same directory has to take the history from disk, not from the
    // first one's memory.
    Repository reopened(repo.path(), true);
    ASSERT_EQ(std::size(values), reopened.getHistorySize());
    for (std::size_t i = 0; i < std::size(values); ++i) {
        // The history lists the latest removal first, so item 0 belongs to the last value.
        const std::string& value = values[std::size(values) - 1 - i];
        const XmlRpcValue item = reopened.get_history_item(i);
        EXPECT_EQ(value, item.structGetValue("key_product_name").getString());
        EXPECT_EQ(value, item.structGetValue("key_update_cookie").getString());
    }
    EXPECT_EQ(XMLRPC_TYPE_STRUCT, index.getType());
}

TEST(StorableTextTest, InstanceIdsAreCheckedWhereverTheyComeFrom) {
    testing::RepoDir repo;
    Repository repository(repo.path(), true);
    const std::string key = testing::xmlKeyText(testing::keySpec("A.1", "tarnel-win", true));
    EXPECT_EQ("Key data is not valid: instance_id contains a control character",
              testing::messageOf([&] { repository.insertKey(key, true, "one\ntwo"); }));
    // Written by someone else: the key is left out and said to be.
    repository.insertKey(key, true, "fine");
    // The final line break alone makes this id invalid: the file's text is checked without
    // trimming.
    testing::writeText(repo / "instances" / "A.1.0001", "bad\n");
    Repository reopened(repo.path(), true);
    ASSERT_EQ(1u, reopened.getSkippedDocuments().size());
    EXPECT_EQ("Key data is not valid: instance_id contains a control character",
              reopened.getSkippedDocuments().front().second);
}

// What reaches a terminal or a log carries no control character of any range as it is.
TEST(PrintableTextTest, ControlCharactersAreShownAsBytes) {
    // C2 9B is U+009B and comes out as two escapes, one per byte; C2 A0 is U+00A0, just past the
    // C1 range, and stays. The csi literal is split because a hex escape takes in all hex digits
    // that follow, so 31 would join it.
    const struct {
        std::string text;
        bool keepLineBreaks;
        std::string shown;
    } cases[] = {
        {"plain caf\xc3\xa9", false, "plain caf\xc3\xa9"},
        {"a\x1b[2Jb", false, "a\\x1b[2Jb"},
        {"line\nbreak", true, "line\nbreak"},
        {"line\nbreak", false, "line\\x0abreak"},
        {"del\x7f", false, "del\\x7f"},
        {"csi\xc2\x9b"
         "31m",
         false, "csi\\xc2\\x9b31m"},
        {"nel\xc2\x85", false, "nel\\xc2\\x85"},
        {"nbsp\xc2\xa0", false, "nbsp\xc2\xa0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, printableText(c.text, c.keepLineBreaks));
}

}  // namespace
}  // namespace key
}  // namespace velmora
