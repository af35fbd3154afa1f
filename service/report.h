#pragma once

#include <syslog.h>

#include <string>

namespace velmora {
namespace key {

// Hands a message to the operators at a syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO, ...):
// the system log, and the build's report file, if any, as a line "<PRIORITY>text".
void logMessage(int priority, const std::string& text);

// With `on`, messages go to standard error as "<PRIORITY>text" lines instead of the system log.
void setLogToStandardError(bool on);

// A message at error priority.
void reportMessage(const std::string& text);

}  // namespace key
}  // namespace velmora
