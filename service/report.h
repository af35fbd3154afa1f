// Where the service's messages go: the journal with fields, the system log or standard error.
#pragma once

#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace key {

// Fields of a journal entry beside its message, such as {"QV_KEY_ID", "TNL.00012345.0001"}, so
// that `journalctl QV_KEY_ID=...` finds every line about a key.
using LogFields = std::vector<std::pair<std::string, std::string>>;

// Hands a message to the operators at a syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO, ...):
// the journal with its fields when standard error is the journal's stream, otherwise the
// system log or standard error as a line; and the build's report file, if any, as a line
// "<PRIORITY>text".
void logMessage(int priority, const std::string& text, const LogFields& fields = {});

// True when messages go to the journal as entries with fields.
bool logsToJournal();

// With `on`, messages go to standard error as "<PRIORITY>text" lines instead of the system log.
void setLogToStandardError(bool on);

// A message at error priority.
void reportMessage(const std::string& text);

}  // namespace key
}  // namespace velmora
