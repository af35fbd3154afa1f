#include "xmlrpc/index_text.h"

#include <gtest/gtest.h>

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
        static const char* const pieces[] = {"a",   "<",    ">",  "&",  "\"",
                                             "'",   " ",    "\n", "\t", "\xc3\xa9",
                                             "]]>", "name", "0",  "\r", "\r\n"};
        std::string made;
        for (int n = pick(0, 6); n > 0; --n) made += pieces[pick(0, name ? 12 : 14)];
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
        ASSERT_EQ(Serialize(toXmlRpc(value)), text);
        expectSameOutcome(text);
        expectSameOutcome("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text);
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
    };
    for (const char* text : texts) expectSameOutcome(text);
}

TEST(IndexTextTest, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
    for (const int depth : {kMaxValueDepth, kMaxValueDepth + 1, 60000}) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<value><array><data>";
        for (int i = 0; i < depth; ++i) text += "</data></array></value>";
        expectSameOutcome(text);
    }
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
