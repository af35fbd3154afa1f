// The service's status file and metrics: what it writes about itself for qv-keyctl and
// monitoring.
#pragma once

#include <sys/types.h>

#include <string>

#include "key/dates.h"

namespace velmora {
namespace key {

class Repository;
class KeyScheduler;

// What the service tells about itself in its status file, QV_STATUS_DIR/"status.json" (JSON,
// replaced atomically, readable by the data group), and in its metrics.
struct ServiceStatus {
    DateTime started;                // the first start of this process; a restart keeps it
    std::string state = "starting";  // "starting", "running", "waiting", "stopped"
    DateTime waitingUntil;           // with "waiting": the end of the restart delay
    long restarts = 0;               // restarts after faults since the start
    std::string lastRestartCause;    // the last fault in words
    std::string lastRestartMessage;  // its handed-over report
    DateTime lastRestartTime;
    DateTime lastReread;
    long handlerFailures = 0;           // handler runs that failed since the start
    long long keys = 0;                 // the active keys at the last reading of the repository
    long long unreadableDocuments = 0;  // and the documents it left out
};

ServiceStatus& serviceStatus();

// Creates the status directory (mode 02750, owned by `uid` and the data group `dataGid`) and
// the state directory (mode 0700, owned by `uid` and its group `gid`) while the process is
// still root; does nothing otherwise.
void prepareServiceDirectories(uid_t uid, gid_t gid, gid_t dataGid);

// Takes over each key's last update result from the key updates file, as the service's account
// (after the identity change). A file that cannot be used is logged and the results start
// afresh.
void loadKeyUpdates();

// Hands the results loadKeyUpdates took over to the scheduler, for the keys it still has.
void restoreKeyUpdates(KeyScheduler& scheduler);

// Takes over what the image before a restart recorded (start time, restarts, keys) and counts
// this restart with its message.
void restartedWith(const std::string& message);

// Writes the status file (and the metrics file), and the key updates file when the scheduler's
// results changed; `repository` and `scheduler` may be null while the service has none (the
// results then are those taken over). A failure is logged once and otherwise ignored.
void writeStatus(const Repository* repository, const KeyScheduler* scheduler);

// Where the metrics file goes (the settings' metrics_file); empty: nowhere.
void setMetricsFile(const std::string& path);

}  // namespace key
}  // namespace velmora
