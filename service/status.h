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
    std::string lastRestartMessage;
    DateTime lastRestartTime;
    DateTime lastReread;
    long handlerFailures = 0;  // handler runs that failed since the start
};

ServiceStatus& serviceStatus();

// Creates the status directory (mode 02750, owned by `uid` and group `gid`) while the process
// is still root; does nothing otherwise.
void prepareStatusDirectory(uid_t uid, gid_t gid);

// Takes over what the image before a restart recorded (start time, restarts) and counts this
// restart with its message.
void restartedWith(const std::string& message);

// Writes the status file (and the metrics file); `repository` and `scheduler` may be null while
// the service has none. A failure is logged once and otherwise ignored.
void writeStatus(const Repository* repository, const KeyScheduler* scheduler);

// Where the metrics file goes (the settings' metrics_file); empty: nowhere.
void setMetricsFile(const std::string& path);

}  // namespace key
}  // namespace velmora
