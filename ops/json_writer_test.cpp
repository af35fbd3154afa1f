// The JSON writer: escaping, types and the time form.
#include "ops/json_writer.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace velmora {
namespace key {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

TEST(JsonTimeTextTest, IsBoostsIsoTextAndReadsBack) {
    const boost::gregorian::date day(2031, 5, 7);
    const ptime times[] = {
        ptime(day, time_duration(13, 5, 9)),
        ptime(day, time_duration(0, 0, 0)),
        ptime(boost::gregorian::date(1400, 1, 1), time_duration(23, 59, 59)),
        ptime(boost::gregorian::date(9999, 12, 31), time_duration(23, 59, 59)),
        ptime(day, time_duration(13, 5, 9) + boost::posix_time::microseconds(250000)),
        ptime(day, time_duration(13, 5, 9) + boost::posix_time::microseconds(1)),
    };
    for (const ptime& time : times) {
        const std::string boostText = boost::posix_time::to_iso_extended_string(time);
        EXPECT_EQ(boostText, isoTimeText(time));
        EXPECT_EQ(boostText + "Z", jsonTimeText(time));
    }
    EXPECT_EQ("2031-05-07T13:05:09Z", jsonTimeText(times[0]));
    EXPECT_EQ(times[0], timeFromJsonText("2031-05-07T13:05:09Z"));
    // Only the form this system writes, with every field in range.
    for (const char* other :
         {"2031-05-07 13:05:09", "9999-12-31T99:59:59Z", "2031-02-30T00:00:00Z",
          "2031-05-07T13:60:00Z", "10000-01-01T00:00:0Z", "2031-05-07T13:05:09z"})
        EXPECT_TRUE(timeFromJsonText(other).is_not_a_date_time()) << other;
}

// One UTF-8 rule: what the tool shows as text (not Base64) the JSON writer keeps byte for byte,
// and what either refuses is not UTF-8 at all.
TEST(Utf8RuleTest, TextShownAsItIsIsKeptByteForByte) {
    const struct {
        std::string bytes;
        bool printable;
    } cases[] = {
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"a\tb\nc\r", true},
        {"a\xed\xa0\x80"
         "b",
         false},                      // a surrogate
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xc3", false},  // cut short
        {"a\x01", false},
        {"\x7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.printable, isPrintableText(c.bytes)) << c.bytes;
        if (c.printable) {
            EXPECT_EQ(std::string::npos, JsonWriter::quote(c.bytes).find("\\ufffd")) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace key
}  // namespace velmora
