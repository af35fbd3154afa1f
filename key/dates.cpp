// The special dates and times and the conversions of dates from the documents' integer form.
#include "key/dates.h"

#include <time.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <ctime>
#include <stdexcept>
#include <string>

namespace velmora {
namespace key {

const Date NEVER(boost::date_time::pos_infin);
const Date INSTANT(boost::date_time::neg_infin);
const DateTime TIME_NEVER(boost::date_time::pos_infin);
const DateTime TIME_INSTANT(boost::date_time::neg_infin);

DateTime get_current_time() {
    const std::time_t now = std::time(nullptr);
    struct tm parts;
    if (!::gmtime_r(&now, &parts))
        throw std::runtime_error("could not convert calendar time to UTC time");
    return boost::posix_time::ptime_from_tm(parts);
}

namespace details {

Date date_from_integer(std::int64_t n) {
    if (n > 20350000) return NEVER;
    if (n == 0) return INSTANT;
    const std::int64_t day = n % 100;
    const std::int64_t month = (n % 10000) / 100;
    const std::int64_t year = n / 10000;
    // The parts are checked day, month, year, as the date library reports them; the year range
    // is the one key documents have always been read with.
    if (day < 1 || day > 31) throw std::out_of_range("Day of month value is out of range 1..31");
    if (month < 1 || month > 12) throw std::out_of_range("Month number is out of range 1..12");
    if (year < 1400 || year > 10000)
        throw std::out_of_range("Year is out of valid range: 1400..10000");
    // Throws "Day of month is not valid for year" for a day that the month does not have.
    return Date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                static_cast<unsigned short>(day));
}

}  // namespace details
}  // namespace key
}  // namespace velmora
