// The typed conversion of integer property values.
#include "key/property_value.h"

#include <boost/lexical_cast.hpp>

#include "key/dates.h"

namespace velmora {
namespace key {
namespace details {

std::int64_t parse_integer(const std::string& text) {
    if (text == "unlimited") return UNLIMITED;
    try {
        return boost::lexical_cast<std::int64_t>(text);
    } catch (const boost::bad_lexical_cast& e) {
        throw ExBadProperty(e.what());
    }
}

}  // namespace details
}  // namespace key
}  // namespace velmora
