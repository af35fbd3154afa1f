// XML-RPC conversions: values, date-times and Base64.
#include "xmlrpc/xmlrpc_util.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "key/dates.h"
#include "tests/generators.h"

namespace velmora {
namespace xmlrpc_util {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Builds one value that mixes nested structs, an array, strings, an integer, a boolean, Base64
// bytes and a date-time, so a single round trip passes through many kinds at once.
XmlRpcValue sampleStruct() {
    XmlRpcValue inner = XmlRpcValue::makeStruct();
    inner.structSetValue("filename", XmlRpcValue::makeString("keyXXab12cd"));
    inner.structSetValue("update_time", xmlrpc_from_time(ptime(boost::gregorian::date(2031, 5, 7),
                                                               time_duration(13, 5, 9))));
    // The infinite time is stored as the string "never", so this member is a string beside the
    // real dateTime of "update_time".
    inner.structSetValue("never", xmlrpc_from_time(key::TIME_NEVER));
    XmlRpcValue list = XmlRpcValue::makeArray();
    list.arrayAppendItem(XmlRpcValue::makeInt(-7));
    list.arrayAppendItem(XmlRpcValue::makeBool(true));
    // The length 6 has to be given: the bytes start with a NUL, and a std::string built from the
    // bare literal would end there and be empty.
    list.arrayAppendItem(B64FromString(std::string("\0\x01\xfe<&>", 6)));
    XmlRpcValue value = XmlRpcValue::makeStruct();
    value.structSetValue("active", inner);
    value.structSetValue("history", list);
    // The markup characters must be escaped on writing and restored on reading; the last two bytes
    // are one UTF-8 character outside ASCII.
    value.structSetValue("text", XmlRpcValue::makeString("a < b & \"c\" \xc3\xa9"));
    return value;
}

// Runs `f` and returns the text of the XmlRpcFault it throws, or "no fault" if it returns
// normally. `code` is written only when a fault is caught, so callers set it beforehand;
// exceptions of other types pass through and fail the test.
std::string faultOf(const std::function<void()>& f, int* code = nullptr) {
    try {
        f();
    } catch (const XmlRpcFault& fault) {
        if (code) *code = fault.getFaultCode();
        return fault.getFaultString();
    }
    return "no fault";
}

TEST(XmlRpcTextTest, SerializeAndParseRoundTrip) {
    const XmlRpcValue value = sampleStruct();
    const std::string text = Serialize(value);
    EXPECT_EQ(0u, text.find("<value>"));
    const XmlRpcValue back = Parse(text);
    EXPECT_EQ(XMLRPC_TYPE_STRUCT, back.getType());
    // Comparing the two texts covers the whole tree, including the order of struct members,
    // without a check for each one.
    EXPECT_EQ(text, Serialize(back));
    EXPECT_EQ("keyXXab12cd", back.structGetValue("active").structGetValue("filename").getString());
    EXPECT_EQ(std::string("\0\x01\xfe<&>", 6),
              getBase64(back.structGetValue("history").arrayGetItem(2)));
}

TEST(XmlRpcTextTest, DeclarationIsOptional) {
    const std::string text = Serialize(sampleStruct());
    const XmlRpcValue with = Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text);
    EXPECT_EQ(text, Serialize(with));
}

TEST(XmlRpcTextTest, BadDeclarationsAndMalformedTexts) {
    int code = 0;
    // The declaration is never closed with "?>", so Parse cannot tell where it ends and the value
    // begins.
    EXPECT_EQ("Invalid XML declaration",
              faultOf([] { Parse("<?xml version=\"1.0\"<value>1</value>"); }, &code));
    EXPECT_EQ(-503, code);
    // A declaration that is not at the very start ends up inside the wrapper.
    EXPECT_NE("no fault", faultOf([] { Parse(" <?xml version=\"1.0\"?><value>1</value>"); }));
    EXPECT_NE("no fault", faultOf([] { Parse("<value><i4>1</i4>"); }));
    // Both elements are well formed by themselves; the text is refused because Parse takes exactly
    // one value.
    EXPECT_NE("no fault", faultOf([] { Parse("<value>1</value><value>2</value>"); }));
}

TEST(XmlRpcTextTest, FaultResponseIsThrown) {
    const std::string response =
        "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
        "<member><name>faultCode</name><value><int>42</int></value></member>"
        "<member><name>faultString</name><value><string>no such key</string></value></member>"
        "</struct></value></fault></methodResponse>";
    int code = 0;
    // A malformed text also ends in an XmlRpcFault, so the string and the code 42 together show
    // that the sender's own fault came through.
    EXPECT_EQ("no such key", faultOf([&] { ParseResponse(response); }, &code));
    EXPECT_EQ(42, code);
}

// A key server's answer: xmlrpc-c crashed on a 64-bit integer beyond 64 bits.
TEST(XmlRpcTextTest, SixtyFourBitIntegersBeyondTheirRangeAreRefusedNotCrashedOn) {
    // Wraps the digits, unchanged, in an i8 member "n" of a complete response; the result stays
    // far below the 4096 bytes allowed to ParseOutcome.
    const auto answer = [](const std::string& integer) {
        return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
               "<member><name>n</name><value><i8>" +
               integer +
               "</i8></value></member></struct></value></param></params></methodResponse>";
    };
    // The two ends of the signed 64-bit range must still be read, and leading zeros after a sign
    // are no error.
    for (const std::string bound : {"9223372036854775807", "-9223372036854775808", "-0007"}) {
        const XmlRpcValue read = ParseOutcome(answer(bound), 4096).result;
        EXPECT_EQ(XMLRPC_TYPE_I8, read.structGetValue("n").getType()) << bound;
    }
    // The first two lie just one past each end of the range; the third has far too many digits.
    // The fault must quote the digits as they were sent.
    for (const std::string beyond :
         {"9223372036854775808", "-9223372036854775809", "-44444444444444444444444449000000"}) {
        EXPECT_EQ("Integer out of range in <i8>: \"" + beyond + "\"",
                  faultOf([&] { ParseOutcome(answer(beyond), 4096); }));
    }
}

TEST(XmlRpcTextTest, SerializeCallWritesAMethodCall) {
    XmlRpcValue params = XmlRpcValue::makeArray();
    params.arrayAppendItem(XmlRpcValue::makeString("ABC.0001"));
    const std::string call = SerializeCall("key.get", params);
    EXPECT_NE(std::string::npos, call.find("<methodName>key.get</methodName>"));
    EXPECT_NE(std::string::npos, call.find("ABC.0001"));
}

TEST(XmlRpcTextTest, LargeIndexesAreRead) {
    const std::string text = testing::generatedIndex(10000);
    // Below 512 KiB xmlrpc-c's default limit would do, and the test would prove nothing about the
    // raised one, so it stops here if the generated text is too small.
    ASSERT_GT(text.size(), 512u * 1024);
    const XmlRpcValue index = Parse(text);
    EXPECT_EQ(10000u, index.structGetValue("active").structSize());
}

TEST(Base64Test, RoundTrips) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    // Lengths 0 to 3 cover each padding case. The long inputs do so again with every byte value:
    // 256 bytes leave one over after groups of three, 512 leave two.
    const std::string cases[] = {"", "a", "ab", "abc", std::string(3, '\0'), all, all + all};
    for (const std::string& bytes : cases) {
        EXPECT_EQ(bytes, decodeBase64(encodeBase64(bytes)));
        EXPECT_EQ(bytes, getBase64(B64FromString(bytes)));
    }
    // Five bytes encode to eight characters including one "=". Only those are compared, so a line
    // end after them would not matter.
    EXPECT_EQ("aGVsbG8=", encodeBase64("hello").substr(0, 8));
    // A line break inside the encoded text is skipped, not treated as bad input.
    EXPECT_EQ("hello", decodeBase64("aGVs\nbG8="));
}

TEST(Base64Test, WrongKindIsAFault) {
    EXPECT_EQ("Value of type STRING supplied where type BASE64 was expected.",
              faultOf([] { getBase64(XmlRpcValue::makeString("x")); }));
}

// Every time the index can hold comes back exactly, through its text too, far from 1970.
TEST(TimeConversionTest, TimesRoundTripFrom1400To9999) {
    // The first and last dates are the ends of the range Boost's calendar supports. Between them
    // are the second before 1970, then 2^31 and 2^32 seconds after it, where 32-bit counters
    // overflow. The last entry also carries a fraction of a second.
    const ptime times[] = {
        ptime(boost::gregorian::date(1400, 1, 1), time_duration(0, 0, 0)),
        ptime(boost::gregorian::date(1969, 12, 31), time_duration(23, 59, 59)),
        ptime(boost::gregorian::date(2038, 1, 19), time_duration(3, 14, 8)),
        ptime(boost::gregorian::date(2106, 2, 7), time_duration(6, 28, 16)),
        ptime(boost::gregorian::date(2150, 1, 1), time_duration(0, 0, 0)),
        ptime(boost::gregorian::date(9999, 12, 31), time_duration(23, 59, 59)) +
            boost::posix_time::microseconds(250),
    };
    for (const ptime& t : times) {
        EXPECT_EQ(t, time_from_xmlrpc(xmlrpc_from_time(t))) << t;
        // The conversion alone could pass while writing or parsing the text lost something, so the
        // same time also travels through Serialize and Parse.
        EXPECT_EQ(t, time_from_xmlrpc(Parse(Serialize(xmlrpc_from_time(t))))) << t;
    }
}

TEST(TimeConversionTest, WritesTheDelimitedForm) {
    const ptime t(boost::gregorian::date(2016, 2, 29), time_duration(7, 5, 9));
    // Single-digit fields are padded with zeros: 7:05:09 becomes 07:05:09.
    EXPECT_EQ("20160229T07:05:09", xmlrpc_from_time(t).getRawDateTime());
    // The fraction appears only when it is not zero, and then with six digits: 250 microseconds
    // give ".000250".
    EXPECT_EQ("20160229T07:05:09.000250",
              xmlrpc_from_time(t + boost::posix_time::microseconds(250)).getRawDateTime());
    EXPECT_EQ("never", xmlrpc_from_time(key::TIME_NEVER).getString());
    EXPECT_EQ("instant", xmlrpc_from_time(key::TIME_INSTANT).getString());
    try {
        // A time that is not a date-time has no written form, unlike the two infinities, so it
        // throws std::logic_error; reaching the next line means nothing was thrown.
        xmlrpc_from_time(ptime());
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string("Unexpected DateTime value not-a-date-time"), e.what());
    }
}

TEST(TimeConversionTest, ReadsBothFormsAndTheSpecialWords) {
    const ptime t(boost::gregorian::date(2016, 2, 29), time_duration(7, 5, 9));
    EXPECT_EQ(t, time_from_xmlrpc(XmlRpcValue::makeDateTime("20160229T07:05:09")));
    // The form without colons is read from XML text here, and must give the same time as the
    // delimited one above.
    EXPECT_EQ(t, time_from_xmlrpc(
                     Parse("<value><dateTime.iso8601>20160229T070509</dateTime.iso8601></value>")));
    const ptime micro = t + boost::posix_time::microseconds(250);
    EXPECT_EQ(micro, time_from_xmlrpc(xmlrpc_from_time(micro)));
    EXPECT_EQ(key::TIME_NEVER, time_from_xmlrpc(xmlrpc_from_time(key::TIME_NEVER)));
    EXPECT_EQ(key::TIME_INSTANT, time_from_xmlrpc(xmlrpc_from_time(key::TIME_INSTANT)));
    // Through the text form too, as the index stores it.
    EXPECT_EQ(t, time_from_xmlrpc(Parse(Serialize(xmlrpc_from_time(t)))));
}

TEST(TimeConversionTest, UnknownTimes) {
    try {
        // Only the two special words are accepted as strings; any other is reported with its text
        // in a std::runtime_error.
        time_from_xmlrpc(XmlRpcValue::makeString("tomorrow"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("Unknown time \"tomorrow\""), e.what());
    }
    try {
        // A value that is neither a string nor a date-time is refused by its type; the 0 in the
        // message is xmlrpc-c's number for an int, not the value 5.
        time_from_xmlrpc(XmlRpcValue::makeInt(5));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("Unknown time type 0"), e.what());
    }
}

}  // namespace
}  // namespace xmlrpc_util
}  // namespace velmora
