// The service's metrics in the Prometheus text format, from a repository and its keys:
// written by the daemon, shown by qv-keyctl.
#pragma once

#include <map>
#include <string>

#include "key/dates.h"
#include "ops/status_file.h"

namespace velmora {
namespace key {

class Repository;

// What the service knows about one key's updates.
struct KeyUpdateFacts {
    DateTime lastSuccess;  // the last answer from its server; not-a-date-time when none
    long failures = 0;     // failed attempts since then
};

// The input of the metrics: a repository (may be null) and what the service reports.
struct MetricsInput {
    const Repository* repository = nullptr;
    bool up = false;
    bool waiting = false;  // waiting out the restart delay after a fault
    long restarts = 0;
    long handlerFailures = 0;
    std::map<std::string, KeyUpdateFacts> updates;  // by key id
};

// Takes what the service tells of itself (restarts, handler failures, whether it waits after a
// fault, each key's updates) from its status file.
void addServiceFacts(MetricsInput& input, const StatusFile& status);

// The metrics in the Prometheus text exposition format (version 0.0.4): per key its expiry,
// next update and last successful update as Unix times, and its failed updates; for the
// service whether it is up and whether it waits after a fault, its restarts, its handler
// failures; the keys by product and the documents of keys/ that are not keys.
std::string prometheusText(const MetricsInput& input);

}  // namespace key
}  // namespace velmora
