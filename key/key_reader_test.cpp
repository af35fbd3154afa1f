// Reading key documents of each format, and the errors that stop a reading.
#include "key/key_reader.h"

#include <XmlRpcCpp.h>
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>

#include "key/errors.h"
#include "key/qs_key.h"
#include "tests/generators.h"
#include "tests/test_util.h"
#include "xml/document.h"

namespace velmora {
namespace key {
namespace {

using testing::docExample;
using testing::XmlKeySpec;
using testing::xmlKeyText;

// Feeds whole documents to KeyReader and checks either the resulting key or the exact message that
// stopped the reading. Most documents come from xmlKeyText, which renders an XmlKeySpec; a test
// changes one field or puts markup in `extra`, so a result can be traced to that change. The
// `read` helper builds a fresh KeyReader for each text, and `readError` turns whatever it throws
// into a string. The tests separate three outcomes: a property silently dropped, a whole key
// refused, and a text no format recognises.
const std::string kCore = core_namespace_uri;

// The name given here is what getFileName later returns, as the first test checks.
KeyPtr read(const std::string& text) { return KeyReader().fromString(text, "keyXXname"); }

// The message of whatever `read` throws.
std::string readError(const std::string& text) {
    // Library faults get their own handler and a prefix, so a fault that escapes untranslated
    // cannot pass for an ordinary key error in a comparison.
    try {
        read(text);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const XmlRpcFault& f) {
        return "XmlRpcFault: " + f.getFaultString();
    }
    return "no error";
}

// Core properties appear by bare name and others as "namespace|name", so a foreign property cannot
// be mistaken for a core one in the expected list.
std::vector<std::string> propertyNames(const Key& key) {
    std::vector<std::string> names;
    const auto all = key.getAllProperties();
    for (auto it = all.first; it != all.second; ++it)
        names.push_back((it->getNamespace() == kCore ? "" : it->getNamespace() + "|") +
                        it->getName());
    return names;
}

TEST(QSKeyTest, ReadsTheDocumentedExample) {
    // The text is taken from the format documentation, so changing the example there means
    // changing the expectations here, and the other way round.
    const KeyPtr key = read(docExample("docs/key-formats.md", "xml-full"));
    // This has to be an ASSERT: the reference cast on the next line would throw for a key of
    // another type.
    ASSERT_TRUE(dynamic_cast<QSKey*>(key.get()));
    EXPECT_EQ("urn:qvkey:quillstone", dynamic_cast<QSKey&>(*key).getKeyNamespace());
    EXPECT_EQ("TNL.00012345.0001", key->getId());
    EXPECT_EQ("tarnel-unix", key->getProduct());
    EXPECT_EQ(Date(2027, 3, 31), key->getUpdateDate());
    EXPECT_EQ("ticket-5f2a", key->getUpdateTicket());
    EXPECT_EQ("tarnel-unix", key->getManagedBy());
    EXPECT_FALSE(key->getMultiple());
    EXPECT_TRUE(key->getTarnelFamily());
    EXPECT_EQ("keyXXname", key->getFileName());
    EXPECT_EQ("standard", key->getKeyType());
    EXPECT_EQ((std::vector<std::string>{"dns", "mail"}), key->getFeatures());
    // The size is asserted before element 0 is read, so a missing entry ends the test instead of
    // indexing an empty vector.
    ASSERT_EQ(1u, key->getDescProperties().size());
    EXPECT_EQ(std::make_pair(1, std::string("Up to 30 mailboxes")), key->getDescProperties()[0]);
    ASSERT_EQ(1u, key->getVersions().size());
    EXPECT_EQ(std::make_pair(std::string("12.0"), std::string("12.9")), key->getVersions()[0]);
    EXPECT_EQ(UNLIMITED, key->findProperty(kCore, "max-domains").get<std::int64_t>());
    EXPECT_EQ("signed", key->findProperty(kCore, "signature").get<std::string>());
    EXPECT_EQ("the product this key unlocks", key->findProperty(kCore, "product").getComment());
    EXPECT_EQ("", key->findProperty(kCore, "key-number").getComment());
    EXPECT_EQ("https://keys.example.test/xmlrpc",
              key->findProperty(kCore, "key-server-url").get<std::string>());
    // The source is kept as the complete original text, not rebuilt from the parsed properties.
    EXPECT_EQ(docExample("docs/key-formats.md", "xml-full"), key->getSource());
}

TEST(QSKeyTest, ReadsAKeyWithoutNamespaces) {
    // This example covers the other side of several fields: no namespace, an update date of NEVER,
    // a true `multiple` and an empty update ticket.
    const KeyPtr key = read(docExample("docs/key-formats.md", "xml-plain"));
    EXPECT_EQ("", dynamic_cast<QSKey&>(*key).getKeyNamespace());
    EXPECT_EQ("TNW.7.0002", key->getId());
    EXPECT_EQ(NEVER, key->getUpdateDate());
    EXPECT_TRUE(key->getMultiple());
    EXPECT_TRUE(key->getTarnelFamily());
    EXPECT_EQ("trial", key->getKeyType());
    EXPECT_EQ("", key->getUpdateTicket());
    EXPECT_EQ("", key->findProperty(kCore, "product").getComment());  // the first child
}

TEST(QSKeyTest, NamespaceCases) {
    // Prefixed format attribute, unprefixed type on a core property: that property is dropped.
    const std::string prefixed =
        "<k xmlns:q='urn:q' q:format=\"quillstone-2\">"
        "<q:product type='string'>p</q:product></k>";
    // Dropping the property is not itself an error. The key fails afterwards, when the required
    // core product is looked up and not found.
    EXPECT_EQ("Property not found: ns=\"qvkey:core\", name=\"product\"", readError(prefixed));

    // Elements in a default namespace, format attribute unprefixed: nothing is core.
    XmlKeySpec fields;
    std::string defaultNs = xmlKeyText(fields);
    // The four characters replaced are the opening "<key", so this relies on the generated text
    // starting with exactly that.
    defaultNs.replace(0, 4, "<key xmlns='urn:d'");
    EXPECT_EQ("Property not found: ns=\"qvkey:core\", name=\"product\"", readError(defaultNs));

    // Elements of another namespace stay ordinary properties, even repeated.
    fields.extra =
        "<o:product xmlns:o='urn:o' type='string'>x</o:product>"
        "<o:product xmlns:o='urn:o' type='string'>y</o:product>";
    const KeyPtr key = read(xmlKeyText(fields));
    // The core lookup still finds a single product: the two in urn:o share its local name but not
    // its namespace, so they do not count as repeats.
    EXPECT_EQ("tarnel-unix", key->getProduct());
    const auto others = key->findProperties("urn:o", "product");
    EXPECT_EQ(2, std::distance(others.first, others.second));
}

TEST(QSKeyTest, BadPropertiesAreDropped) {
    // Of the 18 elements added here, six survive: inner, min, plus, hid, bin and empty. The value
    // of `over` is 2^63, one more than a signed 64-bit integer holds, while `min` is exactly the
    // lowest one. In `two` the XML comment splits the content into two texts, and `raw` lacks the
    // encoding that `bin` states.
    XmlKeySpec fields;
    fields.extra =
        "<hex type='integer'>0x10</hex>"
        "<spaced type='integer'>1 2</spaced>"
        "<inner type='integer'> 12 </inner>"
        "<min type='integer'>-9223372036854775808</min>"
        "<over type='integer'>9223372036854775808</over>"
        "<plus type='integer'>+7</plus>"
        "<yes type='boolean'>yes</yes>"
        "<foreign xmlns:o='urn:o' o:type='string'>x</foreign>"
        "<unknown type='string' color='red'>x</unknown>"
        "<hid type='string' hidden='true'>h</hid>"
        "<badhid type='string' hidden='maybe'>h</badhid>"
        "<raw type='binary'>aGk=</raw>"
        "<bin type='binary' encoding='base64'>aGk=</bin>"
        "<nested type='string'><a/></nested>"
        "<two type='string'>a<!--c-->b</two>"
        "<untyped>x</untyped>"
        "<odd type='float'>1.5</odd>"
        "<empty type='string'/>";
    const KeyPtr key = read(xmlKeyText(fields));
    // The first seven names come from the generated document itself and the last six from `extra`,
    // in document order. A dropped property leaves no placeholder behind.
    const std::vector<std::string> expected = {
        "product",    "key-number", "key-version", "update-date", "update-ticket",
        "managed-by", "multiple",   "inner",       "min",         "plus",
        "hid",        "bin",        "empty"};
    EXPECT_EQ(expected, propertyNames(*key));
    EXPECT_EQ(12, key->findProperty(kCore, "inner").get<std::int64_t>());  // trimmed by cleanup
    EXPECT_EQ(INT64_MIN, key->findProperty(kCore, "min").get<std::int64_t>());
    EXPECT_EQ(7, key->findProperty(kCore, "plus").get<std::int64_t>());
    EXPECT_EQ("hi", key->findProperty(kCore, "bin").get<std::string>());
    EXPECT_EQ("", key->findProperty(kCore, "empty").get<std::string>());
}

TEST(QSKeyTest, CommentsBecomePropertyComments) {
    // A comment belongs to the property directly after it. The one before the description element
    // is therefore not carried over to update-date, and key-version, which directly follows
    // another property, gets an empty comment.
    const std::string text =
        "<key format=\"quillstone-3\"><!--first--><product type='string'>p</product>"
        "<!-- about the number --><key-number type='string'>N</key-number>"
        "<key-version type='string'>1</key-version><!--x--><description><keytype>t</keytype>"
        "</description><update-date type='date'>2024-02-29</update-date>"
        "<update-ticket type='string'/><managed-by type='string'/>"
        "<multiple type='boolean'>false</multiple></key>";
    const KeyPtr key = read(text);
    EXPECT_EQ("first", key->findProperty(kCore, "product").getComment());
    // The blanks around the comment's words are trimmed.
    EXPECT_EQ("about the number", key->findProperty(kCore, "key-number").getComment());
    EXPECT_EQ("", key->findProperty(kCore, "key-version").getComment());
    EXPECT_EQ("", key->findProperty(kCore, "update-date").getComment());
    // 2024 is a leap year, so 29 February is a real date here.
    EXPECT_EQ(Date(2024, 2, 29), key->getUpdateDate());
}

TEST(QSKeyTest, WholeKeyErrors) {
    // Each case damages an otherwise readable document in one way. `change` edits the fields
    // before they are rendered, and `message` is compared whole.
    struct Case {
        std::string name;
        std::function<void(XmlKeySpec&)> change;
        std::string message;
    };
    // Field texts reach the document unescaped, which some cases use: the keyType
    // "a</keytype><keytype>b" closes the element and opens a second one. Unlike the dropped
    // properties above, these faults refuse the whole key, among them an impossible date and
    // Base64 that does not decode.
    const Case cases[] = {
        {"invalid date", [](XmlKeySpec& s) { s.updateDate = "2024-02-30"; },
         "Day of month is not valid for year"},
        {"bad month", [](XmlKeySpec& s) { s.updateDate = "2024-13-01"; },
         "Month number is out of range 1..12"},
        {"two products", [](XmlKeySpec& s) { s.extra = "<product type='string'>q</product>"; },
         "Multiple properties with the same name: ns=\"qvkey:core\", name=\"product\""},
        {"two keytypes in one description",
         [](XmlKeySpec& s) { s.keyType = "a</keytype><keytype>b"; }, "No description/keytype node"},
        {"two descriptions",
         [](XmlKeySpec& s) { s.extra = "<description><keytype>b</keytype></description>"; },
         "No description/keytype node"},
        {"keytype with an element", [](XmlKeySpec& s) { s.keyType = "<b/>"; },
         "Bad description element keytype"},
        {"feature with two texts",
         [](XmlKeySpec& s) {
             // The XML comment leaves two separate texts in the feature, and they are refused
             // instead of being joined to "ab".
             s.extra = "<description><feature>a<!--x-->b</feature></description>";
         },
         "Bad description element feature"},
        {"property without value",
         [](XmlKeySpec& s) { s.extra = "<description><property>a</property></description>"; },
         "Bad property/value"},
        {"property value not a number",
         [](XmlKeySpec& s) {
             // The number must fill the whole attribute; a leading "1" is not enough.
             s.extra = "<description><property value='1x'>a</property></description>";
         },
         "Property value is not a number: 1x"},
        {"property value beyond 32 bits",
         [](XmlKeySpec& s) {
             // 2147483648 is 2^31, one more than a signed 32-bit integer holds.
             s.extra = "<description><property value='2147483648'>a</property></description>";
         },
         "Property value is not a number: 2147483648"},
        {"versions without to",
         [](XmlKeySpec& s) { s.extra = "<versions><from>1</from></versions>"; },
         "Bad versions element: \"from\" and \"to\" are required"},
        // "to" is read first, whatever the compiler.
        {"versions with two bad ends",
         [](XmlKeySpec& s) { s.extra = "<versions><from><a/></from><to><b/></to></versions>"; },
         "Bad description element to"},
        {"empty date", [](XmlKeySpec& s) { s.updateDate = ""; }, "Date is not valid: \"\""},
        {"binary that is not Base64",
         [](XmlKeySpec& s) { s.extra = "<blob type='binary' encoding='base64'>abc</blob>"; },
         "Key data is not valid: blob is not valid Base64"},
    };
    for (const Case& c : cases) {
        // Fresh fields for each case keep one case's damage out of the next.
        XmlKeySpec fields;
        c.change(fields);
        EXPECT_EQ(c.message, readError(xmlKeyText(fields))) << c.name;
    }
    // An integer product is a well-formed property, so it is not dropped. The failure comes later,
    // when the reader asks for its value as a string.
    const std::string wrongType =
        "<key format=\"quillstone-3\"><product type='integer'>5</product></key>";
    EXPECT_EQ("KeyProperty::get<>(): Bad cast from Integer to string for property \"product\"",
              readError(wrongType));
}

TEST(QSKeyTest, DescriptionPartsAndVersionsInOrder) {
    XmlKeySpec fields;
    // The parts of separate descriptions are gathered in document order. Neither description added
    // here has a keytype, unlike the failing case above. A property may have no text, and `to` may
    // precede `from` or be empty.
    fields.extra =
        "<description><feature>a</feature><property value='-3'>minus</property></description>"
        "<description><feature>b</feature><property value='+4'/></description>"
        "<versions><to>2</to><from>1</from></versions><versions><from>3</from><to/></versions>";
    const KeyPtr key = read(xmlKeyText(fields));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), key->getFeatures());
    EXPECT_EQ((std::vector<std::pair<std::int32_t, std::string>>{{-3, "minus"}, {4, ""}}),
              key->getDescProperties());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"1", "2"}, {"3", ""}}),
              key->getVersions());
}

TEST(KeyReaderTest, DispatchByContent) {
    // Recognition works on the raw text and expects double quotes, so the same attribute in single
    // quotes is unknown.
    EXPECT_EQ("Unknown key format", readError("<key format='quillstone-3'/>"));
    EXPECT_EQ("Unknown key format", readError("hello"));
    // The marker is present in the text, so the XML reader takes the document, but it is not the
    // root's format attribute and that reader then refuses it. The second document does the same
    // with a marker inside another attribute's value.
    EXPECT_EQ("not an QuillStone v2 key", readError("<a><b>format=\"quillstone-3\"</b></a>"));
    EXPECT_EQ("not an QuillStone v2 key",
              readError("<a format=\"quillstone-4\" x='format=\"quillstone-2\"'/>"));
    // The parser's own message comes through unchanged: once the XML reader has claimed the text,
    // the additional reader is not tried.
    EXPECT_EQ("Parser error in memory:1: Premature end of data in tag key line 1\n",
              readError("<key format=\"quillstone-3\">"));
}

TEST(KeyReaderTest, IgnoreErrorsAcceptsAnUnknownFormatValue) {
    std::string text = xmlKeyText(XmlKeySpec());
    // Both values are 12 characters long. Searching with the closing quote and bracket finds the
    // attribute at the end of the root tag.
    text.replace(text.find("quillstone-3\">"), 12, "quillstone-9");
    text += "<!-- format=\"quillstone-2\" -->";  // recognised by its text, matched by nothing
    EXPECT_EQ("not an QuillStone v2 key", readError(text));
    details::ignore_errors = true;
    // The flag is global, so it must be cleared even when reading fails. Going through readError
    // first means a failing text ends up as a string in `id` and the next line still runs.
    const std::string id = readError(text) == "no error" ? read(text)->getId() : readError(text);
    details::ignore_errors = false;
    EXPECT_EQ("TNL.00000001.0001", id);
}

TEST(KeyReaderTest, FromFileNamesTheKeyByTheFile) {
    const testing::TempDir dir;
    testing::writeText(dir / "keyXXab12cd", xmlKeyText(XmlKeySpec()));
    // The string overload is used here and the path overload below, so both are covered.
    const KeyPtr key = KeyReader().fromFile((dir / "keyXXab12cd").string());
    EXPECT_EQ("keyXXab12cd", key->getFileName());
    EXPECT_EQ("TNL.00000001.0001", key->getId());
    EXPECT_THROW(KeyReader().fromFile(dir / "missing"), FilesystemError);
}

// Uploaded documents may be hostile: each raises an error and nothing crashes or hangs.
TEST(KeyReaderTest, HostileDocumentsRaiseErrors) {
    const std::string deep = "<key format=\"quillstone-3\">" + std::string(100000, '<') + "</key>";
    std::string nested = "<key format=\"quillstone-3\">";
    // 5000 levels of properly closed elements test depth, whereas `deep` above is a run of 100000
    // opening brackets that is not XML at all.
    for (int i = 0; i < 5000; ++i) nested += "<a>";
    for (int i = 0; i < 5000; ++i) nested += "</a>";
    nested += "</key>";
    XmlKeySpec entity;
    entity.extra = "<x type='string'>&big;</x>";
    std::string entityText = xmlKeyText(entity);
    // The document type goes in front of the root element. Fully expanded, `big` would be five
    // times ten characters, 50 in all.
    entityText =
        "<!DOCTYPE key [<!ENTITY a 'aaaaaaaaaa'><!ENTITY big '&a;&a;&a;&a;&a;'>]>" + entityText;
    XmlKeySpec cdata;
    cdata.extra = "<x type='string'><![CDATA[<y/>]]></x>";
    XmlKeySpec utf8;
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. The expected message lists them followed by
    // 0x3C 0x2F, the "</" of the closing product tag.
    utf8.product = "tarnel-\xff\xfe";
    const std::string hostile[] = {deep,
                                   nested,
                                   entityText,
                                   xmlKeyText(cdata),
                                   xmlKeyText(utf8),
                                   "0123456789abcdef0123456789abcdef0123456789abcdef01"};
    // This loop asks just for some error; the exact messages that matter are checked one by one
    // below.
    for (const std::string& text : hostile) EXPECT_NE("no error", readError(text));
    // The entity reference reaches the reader as a node of its own, not as expanded text, and is
    // refused as such. The CDATA section fails the same way.
    EXPECT_EQ("Node::init(): unknown type 5", readError(entityText));
    EXPECT_EQ("Node::init(): unknown type 4", readError(xmlKeyText(cdata)));
    EXPECT_EQ(
        "Parser error in memory:2: Input is not proper UTF-8, indicate encoding !\n"
        "Bytes: 0xFF 0xFE 0x3C 0x2F\n",
        readError(xmlKeyText(utf8)));
    // These 50 hexadecimal digits are claimed by the legacy reader and fail inside it, unlike
    // "hello", which no format claims.
    EXPECT_EQ("Legacy key data is not valid",
              readError("0123456789abcdef0123456789abcdef0123456789abcdef01"));
}

TEST(ParseDateTest, FormsAndErrors) {
    EXPECT_EQ(Date(2024, 3, 31), impl::parse_date("2024-03-31"));
    EXPECT_EQ(INSTANT, impl::parse_date("instant"));
    EXPECT_EQ(NEVER, impl::parse_date("never"));
    // Boost's date library has special values written like this and like "+infinity". The accepted
    // words are "instant" and "never", so these must throw.
    EXPECT_THROW(impl::parse_date("not-a-date-time"), std::exception);
    EXPECT_THROW(impl::parse_date("+infinity"), std::exception);
    EXPECT_THROW(impl::parse_date(""), std::exception);
    // Day-first order is refused, not reinterpreted.
    EXPECT_THROW(impl::parse_date("31.03.2024"), std::exception);
}

}  // namespace
}  // namespace key
}  // namespace velmora
