#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "service/report.h"

namespace velmora {
namespace key {

class Repository;
class KeyScheduler;

// The single-instance lock of the service: a record lock on the whole lock file, held for the
// life of the process and across its restart exec.
class QvEngineKv {
  public:
    QvEngineKv() = delete;
    // True when this process now holds the lock; false when another one does.
    static bool setRunning();
    // The process id of the lock's holder, 0 when nobody holds it (or it cannot be asked).
    static int getPid();
};

// Start-up and loop (service.cpp).
void initialize();
void sigUsr1Handler(int);
void sigIntHandler(int);
bool isRegistryChanged();
int inotify_wait(long seconds);
void delay(unsigned seconds);
bool isLoopSpeedHigh();
// Runs the loop until SIGINT; returns the exit status.
int run(std::unique_ptr<Repository>& repository, KeyScheduler& scheduler);
bool needStop();

// Crash handling (crash.cpp).
void initFaultSignals();
void sigFaultHandler(int signal, siginfo_t* info, void* context);
[[noreturn]] void reexecWithMessage(const char* message);
bool isReexec();

}  // namespace key
}  // namespace velmora
