#pragma once

#include <string>

namespace velmora {
namespace key {

// Hands a message to the operators: the system log (and the build's report file, if any).
void reportMessage(const std::string& text);

}  // namespace key
}  // namespace velmora
