// The per-thread record of where the last failed reading stopped.
#include "key/property_failure.h"

namespace velmora {
namespace key {

namespace {
thread_local PropertyFailure propertyFailure;
}

const PropertyFailure& lastPropertyFailure() { return propertyFailure; }

void details::setPropertyFailure(const std::string& name, const std::string& value) {
    propertyFailure = {name, value};
}

}  // namespace key
}  // namespace velmora
