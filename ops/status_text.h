// The bounds of the service's status file as its readers check them before parsing.
#pragma once

#include <cstddef>
#include <string>

namespace velmora {
namespace key {

// The status file's bounds: bytes, nesting and values. The JSON parser recurses per level and
// builds a node per value, so a file within the byte bound could still take the stack or
// gigabytes; nesting and values are counted before it sees the text. The status of 10,000 keys
// with update results takes 2.6 MB and 130,000 values, nested 3 deep.
constexpr std::size_t kStatusFileLimit = 16 << 20;
constexpr int kStatusDepthLimit = 8;
constexpr std::size_t kStatusValueLimit = 500000;

// Why the JSON text's nesting or number of values is beyond the bounds ("is nested too
// deeply", "holds more than 500000 values"); empty when it is within them.
std::string statusShapeProblem(const std::string& text);

}  // namespace key
}  // namespace velmora
