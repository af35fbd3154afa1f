// The special dates and times of the key model ("never", "instant") and their conversions: the
// leaf of the library, which every layer may include.
#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

namespace velmora {
namespace key {

using Date = boost::gregorian::date;
using DateTime = boost::posix_time::ptime;

// "never": later than every real date; "instant": earlier than every real date.
extern const Date NEVER;
extern const Date INSTANT;
extern const DateTime TIME_NEVER;
extern const DateTime TIME_INSTANT;

// The value of the integer text "unlimited".
constexpr std::int64_t UNLIMITED = INT64_C(0x7FFFFFFFFFFFFFFF);

// The current UTC time, whole seconds.
DateTime get_current_time();

namespace details {

// A number of the form YYYYMMDD as a date; above 20350000 it is NEVER, 0 is INSTANT.
Date date_from_integer(std::int64_t n);

}  // namespace details
}  // namespace key
}  // namespace velmora
