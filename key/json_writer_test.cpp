/*
 * Holds the time text functions to Boost's extended ISO text as the reference, then reads one text
 * back to show that the round trip keeps the time.
 */
#include "key/json_writer.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace velmora {
namespace key {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

TEST(JsonTimeTextTest, IsBoostsIsoTextAndReadsBack) {
    const boost::gregorian::date day(2031, 5, 7);
    // Midnight, the first and last dates Boost supports, and fractions are the edge cases. Boost
    // writes a fraction only when it is not zero, then with all its digits: ".250000" and
    // ".000001".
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
    // A space for the "T" and no "Z" yields not-a-date-time, not an exception.
    EXPECT_TRUE(timeFromJsonText("2031-05-07 13:05:09").is_not_a_date_time());
}

}  // namespace
}  // namespace key
}  // namespace velmora
