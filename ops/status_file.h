// The service's status file ("status.json"): what the daemon writes about itself and what
// qv-keyctl, the metrics and a restarted image read back; and its key updates file
// ("key-updates.json"), which keeps each key's last update result across restarts. Their field
// names are written only in this unit, so the writers and the readers cannot drift apart.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "key/dates.h"

namespace velmora {
namespace key {

// The status file's bounds: bytes, nesting and values. The JSON parser recurses per level and
// builds a node per value, so a file within the byte bound could still take the stack or
// gigabytes; nesting and values are counted before it sees the text. The status of 10,000 keys
// with update results takes 2.6 MB and 130,000 values, nested 3 deep.
constexpr std::size_t kStatusFileLimit = 16 << 20;
constexpr int kStatusDepthLimit = 8;
constexpr std::size_t kStatusValueLimit = 500000;

// The longest key server message the file keeps (the log has it whole); a longer one is cut
// before a character that would not fit and ends in "...".
constexpr std::size_t kStatusMessageLimit = 512;
// `message` cut so; a message cut before comes back unchanged.
std::string clippedMessage(const std::string& message);

// One key's update attempts as the service's scheduler knows them.
struct KeyUpdateStatus {
    std::string outcome;  // the last attempt's outcome name ("updated", "current", ...)
    std::string message;  // the key server's words about it
    DateTime attempted;
    DateTime lastSuccess;
    long failures = 0;  // failed attempts in a row
    DateTime nextAttempt;
};

// The whole file. A time that is not a date time is absent (null in the file).
struct StatusFile {
    long long pid = 0;  // the service process the file belongs to
    std::string version;
    std::string repository;
    DateTime written;
    DateTime started;  // the first start of the process; a restart keeps it
    std::string state;
    DateTime waitingUntil;  // with state "waiting": the end of the restart delay
    long restarts = 0;
    DateTime lastRestartTime;        // absent: no restart yet
    std::string lastRestartCause;    // what the fault was, in words ("SIGSEGV", an exception's)
    std::string lastRestartMessage;  // the handed-over report, addresses and all
    DateTime lastReread;
    long handlerFailures = 0;
    long long keys = 0;  // the active keys at the service's last reading (0 before the first)
    long long unreadableDocuments = 0;  // documents of keys/ that are not keys it can use
    std::string nextDueId;              // empty: no key is ever due
    DateTime nextDue;                   // negative infinity: at once ("instant")
    std::map<std::string, KeyUpdateStatus> keyUpdates;
};

// The file's text: one JSON object and a line break. Messages longer than kStatusMessageLimit
// are cut.
std::string statusFileText(const StatusFile& status);

// The key updates file's text: the status file's "key_updates" member alone, in one object and
// a line break. It is read back as a status file (parseStatusFile, readStatusFile), of which
// only `keyUpdates` is then filled.
std::string keyUpdatesFileText(const std::map<std::string, KeyUpdateStatus>& updates);

// Reads the file's text back. A field that is missing or of another type takes its default;
// text that is not JSON throws std::runtime_error. Text from elsewhere goes through
// statusShapeProblem first.
StatusFile parseStatusFile(const std::string& text);

// Why the JSON text's nesting or number of values is beyond the bounds ("is nested too
// deeply", "holds more than 500000 values"); empty when it is within them.
std::string statusShapeProblem(const std::string& text);

// The status file as its readers take it: the service account writes it, so it is read never
// through a link, never as a FIFO or a device, only when `owner` owns it (named `ownerName`
// in the problem; no owner: none is accepted), within the bounds, and parsed. `noun` names the
// file in the problem ("key updates file" for that file).
struct StatusFileReading {
    std::string text;  // empty when there is no file or it was refused
    StatusFile status;
    std::string problem;  // why it was refused ("status file is too large: PATH (limit ...)")
    int error = 0;        // with a problem: the system's error number, when there is one
};
StatusFileReading readStatusFile(const std::string& path, std::optional<uid_t> owner,
                                 const std::string& ownerName,
                                 const std::string& noun = "status file");

}  // namespace key
}  // namespace velmora
