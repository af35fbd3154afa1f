// Property values as the readers check them: the typed conversions and the error for a value
// that cannot be used.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora {
namespace key {
namespace details {

// A property value that a reader cannot use. The XML reader drops the property; the additional
// reader fails the whole key.
class ExBadProperty : public std::runtime_error {
  public:
    explicit ExBadProperty(const std::string& message) : std::runtime_error(message) {}
};

// "unlimited", or an optional sign and decimal digits within the signed 64-bit range; anything
// else raises ExBadProperty with the conversion library's message.
std::int64_t parse_integer(const std::string& text);

}  // namespace details
}  // namespace key
}  // namespace velmora
