// A property's construction, its type names and the message of a value read as the wrong type.
#include "key/key_property.h"

#include <utility>

namespace velmora {
namespace key {

KeyProperty::KeyProperty(std::string ns, std::string name, std::string comment, std::string value)
    : ns_(std::move(ns)),
      name_(std::move(name)),
      comment_(std::move(comment)),
      value_(std::move(value)) {}

KeyProperty::KeyProperty(std::string ns, std::string name, std::string comment, Value value)
    : ns_(std::move(ns)),
      name_(std::move(name)),
      comment_(std::move(comment)),
      value_(std::move(value)) {}

const char* KeyProperty::displayName(int which) {
    static const char* const kNames[] = {"Integer", "bool", "string", "Date"};
    return (which >= 0 && which < 4) ? kNames[which] : "unknown";
}

std::string KeyProperty::badCastMessage(const char* from, const char* to) const {
    return std::string("KeyProperty::get<>(): Bad cast from ") + from + " to " + to +
           " for property \"" + name_ + "\"";
}

}  // namespace key
}  // namespace velmora
