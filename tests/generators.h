#pragma once

#include <string>

namespace velmora {
namespace testing {

// The XML-RPC text of an index with `active` entries in the shape the repository writes.
std::string generatedIndex(int active);

}  // namespace testing
}  // namespace velmora
