// The names of the service's own files, which the daemon writes and qv-keyctl reads: written
// once here. The directories they live in are build-time paths (CMake definitions), since the
// test suite's daemon keeps them in a sandbox.
#pragma once

namespace velmora {
namespace key {

// The daemon's single-instance lock, in the repository's "lock" directory.
constexpr char kServiceLockName[] = ".qv-engine-kv.lock";
// The service's status file, in its status directory.
constexpr char kStatusFileName[] = "status.json";
// Each key's last update result, in the service's state directory: it outlives the service's
// stops, restarts and the machine's reboots, which empty the status directory.
constexpr char kKeyUpdatesFileName[] = "key-updates.json";

}  // namespace key
}  // namespace velmora
