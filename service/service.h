// The daemon's life: start, the loop of re-reads and due keys, signals, the restart after a fault,
// and what it tells systemd.
#pragma once

#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

// A start-up failure with a text for the operator who started the service; `what` is the
// technical message the log gets.
class StartFailure : public std::runtime_error {
  public:
    StartFailure(const std::runtime_error& cause, std::string operatorText)
        : std::runtime_error(cause.what()), operatorText_(std::move(operatorText)) {}
    const std::string& operatorText() const { return operatorText_; }

  private:
    std::string operatorText_;
};

// In the foreground the service logs to standard error and restarts in the foreground.
void setForeground(bool foreground);
bool isForeground();
// The write end of the pipe the launching command waits on.
void setReadinessPipe(int fd);
// The repository is open: tells the launcher (and systemd) and logs the start.
void reportReady(const Repository& repository, const KeyScheduler& scheduler);
// Tells the launcher why the start failed; later calls do nothing.
void reportStartFailure(const std::string& why);
// A second start while the service runs: no failure. The launcher says so on standard error and
// exits 0; in the foreground, where nothing was started, it is said the same way.
void reportAlreadyRunning(int pid);
// Logs the stop and records it in the status (with the keys of `repository`, when there is
// one); returns `status`.
int stopped(int status, const Repository* repository = nullptr,
            const KeyScheduler* scheduler = nullptr);
// After an unhandled error: exits when a stop was asked for, else restarts with the message.
[[noreturn]] void restartAfterFault(const char* message);
// Logs each handler failure the repository collected (and forgets them).
void logHandlerErrors(Repository& repository);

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
// The fault a restart message tells of, in words: "SIGSEGV", "std::exception: WHAT", ...
std::string faultInWords(const std::string& message);
// Says, in the log and in the unit's status text, that this image restarted after the fault
// `message` tells of, and until when it waits.
void reportRestart(const std::string& message);
bool isReexec();

}  // namespace key
}  // namespace velmora
