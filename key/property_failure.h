// Where the last failed reading of a key document stopped: the property and its text, kept per
// thread so that a tool can say where a document is wrong. Its own file: the format readers set
// it and the reader that dispatches to them clears it, and neither includes the other.
#pragma once

#include <string>

namespace velmora {
namespace key {

// The property at which the last failed read of this thread stopped, and its text; empty names
// when it failed elsewhere. The readers' messages themselves stay as they are.
struct PropertyFailure {
    std::string name;
    std::string value;
};
const PropertyFailure& lastPropertyFailure();

namespace details {
// Records where a reading stopped; empty names clear it.
void setPropertyFailure(const std::string& name, const std::string& value);
}  // namespace details

}  // namespace key
}  // namespace velmora
