// The index's XML-RPC text against xmlrpc-c's own, and its bounds.
#include "xmlrpc/index_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <functional>

#include "tests/generators.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace xmlrpc_util {
namespace {

// What xmlrpc-c reads from the text: the value, or its refusal.
struct Outcome {
    bool refused = false;
    std::string message;
    IndexValue value;
};

Outcome byXmlRpc(const std::string& text) {
    Outcome outcome;
    try {
        outcome.value = fromXmlRpc(Parse(text));
    } catch (const XmlRpcFault& fault) {
        outcome.refused = true;
        outcome.message = fault.getFaultString();
    }
    return outcome;
}

Outcome byIndexReader(const std::string& text) {
    Outcome outcome;
    try {
        outcome.value = parseIndex(text);
    } catch (const XmlRpcFault& fault) {
        outcome.refused = true;
        outcome.message = fault.getFaultString();
    }
    return outcome;
}

void expectSameOutcome(const std::string& text) {
    SCOPED_TRACE(text);
    const Outcome expected = byXmlRpc(text);
    const Outcome actual = byIndexReader(text);
    EXPECT_EQ(expected.refused, actual.refused);
    EXPECT_EQ(expected.message, actual.message);
    EXPECT_TRUE(expected.value == actual.value);
}

// What the reader accepts, the writer writes so that the reader reads it back as the same
// value (where the writer says the text is exact: xmlrpc-c keeps a carriage return as a line
// feed, and a double's decimal text need not hold every bit).
void expectRoundTrip(const std::string& text) {
    SCOPED_TRACE(text);
    IndexValue value;
    try {
        value = parseIndex(text);
    } catch (const XmlRpcFault&) {
        return;  // refused: nothing to write back
    }
    bool exact = true;
    const std::string written = serializeIndex(value, &exact);
    IndexValue back;
    ASSERT_NO_THROW(back = parseIndex(written)) << written;
    if (exact) {
        EXPECT_TRUE(back == value) << written;
    }
}

// True where the value holds a date-time before the year 1000, which xmlrpc-c writes with fewer
// than four digits (and then reads back as nothing) and the index writer with four.
bool hasEarlyDate(const IndexValue& value) {
    switch (value.type()) {
        case IndexValue::Type::DateTime:
            return value.getDateTime().year < 1000;
        case IndexValue::Type::Array:
            return std::any_of(value.items().begin(), value.items().end(), hasEarlyDate);
        case IndexValue::Type::Struct:
            return std::any_of(value.members().begin(), value.members().end(),
                               [](const IndexValue::Member& m) { return hasEarlyDate(m.second); });
        default:
            return false;
    }
}

IndexValue dateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second, unsigned micro = 0) {
    IndexDateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.micro = micro;
    return IndexValue::makeDateTime(t);
}

// A random value of every type the index can hold, nested up to `depth`.
IndexValue randomValue(boost::random::mt19937& random, int depth) {
    auto pick = [&random](int low, int high) {
        return boost::random::uniform_int_distribution<int>(low, high)(random);
    };
    // Member names never hold a carriage return: xmlrpc-c would store "a\r" as "a\n" and
    // merge two members the index keeps apart.
    auto text = [&](bool name = false) {
        static const char* const pieces[] = {"a",
                                             "<",
                                             ">",
                                             "&",
                                             "\"",
                                             "'",
                                             " ",
                                             "\n",
                                             "\t",
                                             "]]>",
                                             "name",
                                             "0",
                                             "\xc3\xa9",
                                             "\xef\xb7\x90" /* U+FDD0 */,
                                             "\xef\xbf\xbd" /* U+FFFD */,
                                             "\xe2\x80\xa8" /* U+2028 */,
                                             "\r",
                                             "\r\n"};
        std::string made;
        for (int n = pick(0, 6); n > 0; --n) made += pieces[pick(0, name ? 15 : 17)];
        return made;
    };
    switch (pick(0, depth > 0 ? 10 : 7)) {
        case 0:
            return IndexValue::makeString(text());
        case 1:
            return IndexValue::makeInt(pick(-2147483647 - 1, 2147483647));
        case 2:
            return IndexValue::makeBool(pick(0, 1) == 1);
        case 3:
            return dateTime(static_cast<unsigned>(pick(1, 9999)),
                            static_cast<unsigned>(pick(1, 12)), static_cast<unsigned>(pick(1, 31)),
                            static_cast<unsigned>(pick(0, 23)), static_cast<unsigned>(pick(0, 59)),
                            static_cast<unsigned>(pick(0, 59)),
                            pick(0, 1) ? 0u : static_cast<unsigned>(pick(0, 999999)));
        case 4:
            return IndexValue::makeDouble(pick(-1000000, 1000000) / 64.0);
        case 5:
            return IndexValue::makeBase64(text());
        case 6:
            return IndexValue::makeI8(static_cast<std::int64_t>(pick(-2147483647, 2147483647)) *
                                      4294967296LL);
        case 7:
            return IndexValue();
        case 8: {
            IndexValue array = IndexValue::makeArray();
            for (int n = pick(0, 4); n > 0; --n) array.append(randomValue(random, depth - 1));
            return array;
        }
        default: {
            IndexValue record = IndexValue::makeStruct();
            for (int n = pick(0, 12); n > 0; --n)
                record.set(text(true), randomValue(random, depth - 1));
            return record;
        }
    }
}

TEST(IndexTextTest, WritesWhatXmlRpcCWritesAndReadsItBack) {
    boost::random::mt19937 random(20261213);
    for (int round = 0; round < 400; ++round) {
        const IndexValue value = randomValue(random, 4);
        const std::string text = serializeIndex(value);
        if (!hasEarlyDate(value)) {
            ASSERT_EQ(Serialize(toXmlRpc(value)), text);
        }
        expectSameOutcome(text);
        expectSameOutcome("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text);
        expectRoundTrip(text);
    }
}

TEST(IndexTextTest, ReadsTheIndexAsTheLibraryWritesItWithoutXmlRpcC) {
    const std::string text = testing::generatedIndex(300, 20);
    IndexValue value;
    ASSERT_TRUE(parseCanonicalIndex(text, value));
    EXPECT_TRUE(fromXmlRpc(Parse(text)) == value);
    EXPECT_EQ(300u, value.get("active").structSize());
    EXPECT_EQ(20u, value.get("history").arraySize());
    EXPECT_EQ(text, serializeIndex(value));
}

// Past the 10 MB that libxml2's push parser looks ahead through at once.
TEST(IndexTextTest, AnIndexOfManyMegabytesIsReadByTheStreamingReaderToo) {
    const std::string text = testing::generatedIndex(30000, 100);
    ASSERT_GT(text.size(), 10u * 1000 * 1000);
    IndexValue value;
    ASSERT_TRUE(parseCanonicalIndex(text, value));
    EXPECT_EQ(30000u, value.get("active").structSize());
    EXPECT_EQ("keyXX29999", value.get("active").get("QV129999.0001").get("filename").getString());
}

TEST(IndexTextTest, OtherFormsAreReadAsXmlRpcCReadsThem) {
    const char* const texts[] = {
        "<value/>",
        "<value>plain</value>",
        "<value> <i4>1</i4> </value>",
        "<value>x<i4>1</i4></value>",
        "<value><int>+1</int></value>",
        "<value><i4>007</i4></value>",
        "<value><i4>-2147483648</i4></value>",
        "<value><i4>2147483648</i4></value>",
        "<value><i4> 1</i4></value>",
        "<value><i8>-9223372036854775808</i8></value>",
        "<value><boolean>2</boolean></value>",
        "<value><double>1.5</double></value>",
        "<value><base64>YWJj\r\nZA==</base64></value>",
        "<value><nil/></value>",
        "<value><dateTime.iso8601>20310230T10:00:00</dateTime.iso8601></value>",
        "<value><dateTime.iso8601>20310101T10:00:00.5</dateTime.iso8601></value>",
        "<value><dateTime.iso8601>2031-01-01T10:00:00Z</dateTime.iso8601></value>",
        "<value><dateTime.iso8601>20310101T24:00:00</dateTime.iso8601></value>",
        "<value><dateTime.iso8601>09990101T10:00:00</dateTime.iso8601></value>",
        "<value><string>a&#13;b</string></value>",
        "<value><string><![CDATA[<a>]]></string></value>",
        "<value><string>a<!-- c -->b</string></value>",
        "<value><struct> x <member><name>a</name><value>1</value></member></struct></value>",
        "<value><struct><member><name>a</name><value>1</value></member>"
        "<member><name>a</name><value>2</value></member></struct></value>",
        "<value><struct><member><value>1</value><name>a</name></member></struct></value>",
        "<value><struct><member><name>a</name></member></struct></value>",
        "<value><array><data><value>1</value></data><data/></array></value>",
        "<value><array/></value>",
        "<value><array><data/></array></value>",
        "<value><struct/></value>",
        "<value><i4 kind=\"x\">1</i4></value>",
        "<value><ex:i8 xmlns:ex=\"http://ws.apache.org/xmlrpc/namespaces/extensions\">zz</ex:i8>"
        "</value>",
        "<value><string>\xff</string></value>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><value>\xc3\xa9</value>",
        "<value><i4>1</i4></value><value/>",
        "<!DOCTYPE value [<!ENTITY e \"x\">]><value>&e;</value>",
        "",
        "<value>",
        "<struct/>",
        // Characters beyond U+FFFF, raw and as references, in strings and names; surrogates,
        // overlong forms and noncharacters; carriage returns; declarations and instructions.
        "<value>\xf0\x9f\x98\x80</value>",
        "<value><string>&#x1F600;</string></value>",
        "<value><string>&#128512;</string></value>",
        "<value><struct><member><name>\xf0\x9f\x98\x80</name><value>1</value></member>"
        "</struct></value>",
        "<value><struct><member><name>&#x1F600;</name><value>1</value></member></struct></value>",
        "<value><string>\xed\xa0\x80</string></value>",
        "<value><string>&#xD800;</string></value>",
        "<value><string>\xc0\xaf</string></value>",
        "<value><string>\xe0\x80\xaf</string></value>",
        "<value><string>\xef\xbf\xbe</string></value>",
        "<value><string>&#xFFFF;</string></value>",
        "<value><string>\xef\xb7\x90</string></value>",
        "<value><string>a\rb</string></value>",
        "<value><string>a\r\nb</string></value>",
        "<value>a\r\nb</value>",
        "<value><struct><member><name>a\r\nb</name><value>1</value></member></struct></value>",
        "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><value>x</value>",
        "<?xml version=\"1.0\"?><?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><value>\xe9</value>",
        "<?xml version=\"1.0\"?>\n<?xml version=\"1.0\"?><value>x</value>",
        "<?pi x?><value>x</value>",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><value>x</value>",
        // What could be read and then not written back.
        "<value><double>inf</double></value>",
        "<value><double>-inf</double></value>",
        "<value><double>nan</double></value>",
        "<value><double>1e400</double></value>",
        "<value><double> 1.25 </double></value>",
        "<value><dateTime.iso8601>00001213T08:35:18</dateTime.iso8601></value>",
        "<value><dateTime.iso8601>09991213T08:35:18</dateTime.iso8601></value>",
    };
    for (const char* text : texts) {
        expectSameOutcome(text);
        expectRoundTrip(text);
    }
}

// A comment inside a number is no part of it, as xmlrpc-c reads it: the shape check takes only
// the number's text.
TEST(IndexTextTest, ACommentInsideANumberIsNoPartOfIt) {
    EXPECT_EQ(1.5, fromXmlRpc(Parse("<value><double>1<!--c-->.5</double></value>")).getDouble());
    EXPECT_EQ(12, fromXmlRpc(Parse("<value><i4>1<!--c-->2</i4></value>")).getInt());
}

TEST(IndexTextTest, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
    for (const int depth : {kMaxValueDepth, kMaxValueDepth + 1, 60000}) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<value><array><data>";
        for (int i = 0; i < depth; ++i) text += "</data></array></value>";
        expectSameOutcome(text);
    }
    // An empty value counts as a level: it is written back as a string value.
    for (const int depth : {kMaxValueDepth - 1, kMaxValueDepth}) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<value><array><data>";
        text += "<value/>";
        for (int i = 0; i < depth; ++i) text += "</data></array></value>";
        expectSameOutcome(text);
        expectRoundTrip(text);
        EXPECT_EQ(depth == kMaxValueDepth, byIndexReader(text).refused);
    }
}

// Both readers bound a struct's members (xmlrpc-c's time grows with their square), the canonical
// form and any other alike.
TEST(IndexTextTest, AStructOfTooManyMembersIsRefusedByBoth) {
    for (const bool canonical : {true, false}) {
        std::string text = "<value><struct>";
        for (std::size_t i = 0; i <= kMaxStructMembers; ++i)
            text += "<member><name>m" + std::to_string(i) + "</name><value>" +
                    (canonical ? "<i4>1</i4>"
                               : "<i4>1<!---->"
                                 "</i4>") +
                    "</value></member>";
        text += "</struct></value>";
        const Outcome outcome = byIndexReader(text);
        EXPECT_TRUE(outcome.refused);
        EXPECT_EQ("A struct holds more than 200000 members", outcome.message);
    }
}

// libxml2 reads at most 10,000,000 bytes of text in one node on the checked path: the streaming
// reader leaves a longer one to it rather than read what the other refuses.
TEST(IndexTextTest, ATextLongerThanLibxml2ReadsIsRefusedByBoth) {
    expectSameOutcome("<value>" + std::string(9000000, '>') + "</value>");
    const std::string text = "<value>" + std::string(12000000, '>') + "</value>";
    expectSameOutcome(text);
    EXPECT_TRUE(byIndexReader(text).refused);
}

TEST(IndexTextTest, LargeStructsFindTheirMembersAndKeepTheirOrder) {
    IndexValue record = IndexValue::makeStruct();
    for (int i = 0; i < 1000; ++i) record.set("m" + std::to_string(i), IndexValue::makeInt(i));
    record.set("m5", IndexValue::makeString("again"));
    record.set("m500", IndexValue::makeString("again"));
    ASSERT_EQ(1000u, record.structSize());
    EXPECT_EQ("m5", record.members()[5].first);
    EXPECT_EQ("again", record.get("m500").getString());
    EXPECT_EQ(999, record.get("m999").getInt());
    EXPECT_EQ(nullptr, record.find("m1000"));
    const IndexValue copy = record;
    EXPECT_EQ(998, copy.get("m998").getInt());
    EXPECT_TRUE(copy == record);
}

// A value built in memory may hold anything; its conversion to xmlrpc-c refuses what xmlrpc-c
// cannot hold with a fault, never a crash.
TEST(IndexTextTest, ConversionRefusesWhatXmlRpcCCannotHold) {
    for (const std::string& bad : {std::string("a\xc3"), std::string("a\xed\xa0\x80"),
                                   std::string("\xf0\x9f\x98\x80")}) {
        IndexValue record = IndexValue::makeStruct();
        record.set(bad, IndexValue::makeInt(1));
        EXPECT_THROW(toXmlRpc(record), XmlRpcFault);
        EXPECT_THROW(toXmlRpc(IndexValue::makeString(bad)), XmlRpcFault);
    }
}

TEST(IndexTextTest, AWrongTypeIsNamed) {
    std::string message;
    try {
        IndexValue::makeInt(1).getString();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ("Value of type int where type string is expected", message);
}

}  // namespace
}  // namespace xmlrpc_util
}  // namespace velmora
