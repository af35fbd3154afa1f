// qv-keyctl's service and metrics commands: the running service found through its lock, its
// status file read as untrusted input, start, stop and reload with or without systemd.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "key/directory.h"
#include "key/errors.h"
#include "key/file_ops.h"
#include "key/lock_file.h"
#include "key/storable_text.h"
#include "ops/json_writer.h"
#include "ops/metrics.h"
#include "ops/service_files.h"
#include "ops/status_file.h"
#include "run/exec_failed.h"
#include "run/forkexec.h"
#include "tools/keyctl/commands.h"

namespace velmora {
namespace tools {

using key::DateTime;
using key::JsonWriter;

namespace {

// The program a process runs, as the kernel knows it. Empty when it cannot be read; `error`
// then holds why.
std::string programOf(int pid, int& error) {
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    error = n < 0 ? errno : 0;
    if (n < 0) return std::string();
    std::string program(buffer, static_cast<std::size_t>(n));
    // The running image of a daemon replaced by an upgrade.
    const std::string deleted = " (deleted)";
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.erase(program.size() - deleted.size());
    return program;
}

// The process holding the service's lock, 0 when none. Whoever owns the repository can make
// any process hold a lock on the file the lock path names, so before it is signalled the holder
// must be the installed daemon. The lock is reached through the
// repository's descriptor: "lock" is the data group's to rename, and whatever a member puts
// in its place is refused rather than followed.
int lockHolder(Context& context) {
    const key::Directory lockDir = key::Directory::open(context.options.repository).sub("lock");
    return key::lockHolderPidOrRefuse(lockDir.fd(), key::kServiceLockName,
                                      (lockDir / key::kServiceLockName).string());
}

int servicePid(Context& context) {
    const int pid = lockHolder(context);
    if (pid == 0) return 0;
    int error = 0;
    if (programOf(pid, error) == QV_DAEMON_PATH) return pid;
    // The service is not dumpable, so only root sees its program. For anyone else the kernel's
    // own checks bound what a signal from this tool can reach: the caller's own processes.
    if ((error == EACCES || error == EPERM) && ::geteuid() != 0) return pid;
    throw std::runtime_error("The process holding the service lock (pid " + std::to_string(pid) +
                             ") is not " QV_DAEMON_PATH);
}

// The service's status file when it belongs to the running service `pid`; an empty text when
// there is none or it is another process's, and why it was refused where it was.
using ServiceStatusFile = key::StatusFileReading;

ServiceStatusFile readStatusFileAsItIs() {
    const struct passwd* account = ::getpwnam(QV_SERVICE_ACCOUNT);
    return key::readStatusFile(std::string(QV_STATUS_DIR) + "/" + key::kStatusFileName,
                               account ? std::optional<uid_t>(account->pw_uid) : std::nullopt,
                               QV_SERVICE_ACCOUNT);
}

ServiceStatusFile readServiceStatus(int pid) {
    if (!pid) return ServiceStatusFile();
    ServiceStatusFile file = readStatusFileAsItIs();
    if (!file.text.empty() && file.status.pid != pid) return ServiceStatusFile();
    return file;
}

// A time of the status file as the tool shows times: an absent one is "never".
std::string statusTime(const DateTime& time) {
    return time.is_not_a_date_time() ? "never" : Cell::time(time).text();
}

// A field of the status file as shown: control characters, line breaks included, as \xNN.
std::string shown(const std::string& text) { return key::printableText(text, false); }

void printServiceStatus(int pid, const ServiceStatusFile& file) {
    if (!pid) {
        std::cout << "qv-engine-kv is not running\n";
        return;
    }
    std::cout << "qv-engine-kv is running (pid " << pid << ")\n";
    if (file.text.empty()) return;
    const key::StatusFile& status = file.status;
    // The fault in words; the handed-over report (addresses, registers) is in the JSON and
    // the journal.
    const std::string cause = shown(oneLine(
        status.lastRestartCause.empty() ? status.lastRestartMessage : status.lastRestartCause));
    std::cout << "state: " << shown(status.state);
    if (status.state == "waiting") {
        std::cout << " after a fault until " << statusTime(status.waitingUntil);
        if (!cause.empty()) std::cout << " (" << cause << ")";
    }
    std::cout << "\nstarted: " << statusTime(status.started) << "\n";
    std::cout << "restarts: " << status.restarts << "\n";
    if (!status.lastRestartTime.is_special()) {
        std::cout << "last restart: " << statusTime(status.lastRestartTime);
        if (!cause.empty()) std::cout << ": " << cause;
        std::cout << "\n";
    }
    std::cout << "last re-read: " << statusTime(status.lastReread) << "\n";
    std::cout << "keys: " << status.keys << "\n";
    if (status.unreadableDocuments > 0)
        std::cout << "unreadable documents: " << status.unreadableDocuments
                  << " (qv-keyctl list names them)\n";
    if (!status.nextDueId.empty())
        std::cout << "next due: " << shown(status.nextDueId) << " at " << statusTime(status.nextDue)
                  << "\n";
    std::cout << "handler failures: " << status.handlerFailures << "\n";
    if (status.keyUpdates.empty()) return;
    std::cout << "key updates:\n";
    for (const auto& entry : status.keyUpdates) {
        const key::KeyUpdateStatus& update = entry.second;
        std::cout << "  " << shown(entry.first) << ": " << shown(update.outcome) << " at "
                  << statusTime(update.attempted);
        if (!update.message.empty()) std::cout << ": " << shown(oneLine(update.message));
        if (update.failures > 0)
            std::cout << " (" << update.failures << " failed, next attempt at "
                      << statusTime(update.nextAttempt) << ")";
        std::cout << "\n";
    }
}

bool systemdRuns() { return boost::filesystem::is_directory("/run/systemd/system"); }

// Runs systemctl for the service; its failure is the command's.
void systemctl(const std::string& action) {
    run::forkexec_get_output("/bin/systemctl", {"systemctl", action, "qv-engine-kv.service"});
}

// Waits until nobody holds the service's lock: true when that happened within a minute. Only
// waits: a process on its way out no longer shows its program, so the holder is not checked.
bool awaitStop(Context& context) {
    for (int i = 0; i < 600; ++i) {
        if (lockHolder(context) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int stopService(Context& context) {
    if (systemdRuns()) {
        systemctl("stop");
    } else if (const int pid = servicePid(context)) {
        if (::kill(pid, SIGTERM) != 0) throw key::system_error("kill(SIGTERM)", errno);
    }
    if (!awaitStop(context)) throw std::runtime_error("qv-engine-kv did not stop within 60 s");
    return 0;
}

int startService(Context& context) {
    if (systemdRuns()) {
        systemctl("start");
        return 0;
    }
    if (const int pid = servicePid(context))
        throw std::runtime_error("qv-engine-kv is already running (pid " + std::to_string(pid) +
                                 ")");
    // The daemon's own launcher says when it is ready, or why it is not.
    try {
        run::forkexec_get_output(QV_DAEMON_PATH, {"qv-engine-kv"});
    } catch (const run::ExecFailed& e) {
        throw std::runtime_error(oneLine(e.errorOutput.empty() ? e.what() : e.errorOutput));
    }
    return 0;
}

// Exit statuses as LSB has them for "status": 0 running, 3 not running, 4 unknown (the lock
// or the status file cannot be read, or the lock's holder is not the service).
int serviceStatus(Context& context) {
    int pid = 0;
    std::string unknown;
    bool denied = false;
    try {
        pid = servicePid(context);
    } catch (const key::FilesystemError& e) {
        unknown = oneLine(e.what());
        denied = e.getErrorNumber() == EACCES;
    } catch (const std::exception& e) {
        unknown = oneLine(e.what());
    }
    const ServiceStatusFile status = readServiceStatus(pid);
    if (!status.problem.empty()) {
        unknown = status.problem;
        denied = status.error == EACCES;
    }
    // Monitoring run under an account of its own then knows what to grant.
    if (denied && ::geteuid() != 0)
        unknown += " (only root and the members of " QV_DATA_GROUP " can see the service's status)";
    if (context.options.json) {
        JsonWriter json;
        json.beginObject().key("running");
        if (pid == 0 && !unknown.empty()) {
            json.null();
        } else {
            json.value(pid != 0);
        }
        json.key("pid");
        if (pid) {
            json.value(static_cast<long long>(pid));
        } else {
            json.null();
        }
        json.key("problem");
        if (unknown.empty()) {
            json.null();
        } else {
            json.value(unknown);
        }
        std::string text = json.key("status").null().endObject().str();
        // The service's own JSON, as it wrote it.
        if (!status.text.empty()) {
            std::string own = status.text;
            while (!own.empty() && own.back() == '\n') own.pop_back();
            text = text.substr(0, text.size() - 5) + own + "}";
        }
        std::cout << text << "\n";
    } else if (pid == 0 && !unknown.empty()) {
        std::cout << "qv-engine-kv: status unknown: " << escaped(unknown) << "\n";
    } else {
        printServiceStatus(pid, status);
        if (!unknown.empty()) std::cout << "status unknown: " << escaped(unknown) << "\n";
    }
    if (!unknown.empty()) return 4;
    return pid ? 0 : 3;
}

}  // namespace

int service(Context& context) {
    const std::string& action = context.options.args[1];
    if (action == "status") return serviceStatus(context);
    Record record;
    record.add("result", Cell::string(action));
    if (action == "reload") {
        if (systemdRuns()) {
            systemctl("reload");
        } else {
            const int pid = servicePid(context);
            if (!pid) throw std::runtime_error("qv-engine-kv is not running");
            if (::kill(pid, SIGHUP) != 0) throw key::system_error("kill(SIGHUP)", errno);
        }
        emit(context, record, "asked qv-engine-kv to re-read the repository\n");
        return 0;
    }
    if (action == "stop") {
        stopService(context);
        emit(context, record, "qv-engine-kv stopped\n");
        return 0;
    }
    if (action == "start" || action == "restart") {
        // The service refuses a settings file it cannot use: nothing is stopped for it.
        if (!context.settingsProblem.empty())
            throw std::runtime_error(context.settingsProblem +
                                     " (the service does not start with it)");
        if (action == "restart") stopService(context);
        startService(context);
        emit(context, record, "qv-engine-kv " + action + "ed\n");
        return 0;
    }
    throw UsageError("unknown service action '" + action +
                     "' (start, stop, restart, status or reload)");
}

// The repository and the service in the Prometheus text format.
int metrics(Context& context) {
    if (context.options.json)
        throw UsageError("metrics are Prometheus text; --json does not apply");
    // The service is asked first: a non-dumpable process shows its program only to root, and
    // opening the repository may take the owner's identity.
    const int pid = servicePid(context);
    const ServiceStatusFile status = readServiceStatus(pid);
    const auto repository = openRepository(context, false);
    key::MetricsInput input;
    input.repository = repository.get();
    input.up = pid != 0;
    // Without a running service nothing waits and nothing is counted, but its last word on
    // each key's updates still holds: the alerts on them go on while it is stopped.
    key::StatusFile facts = status.status;
    if (!pid) facts.keyUpdates = readStatusFileAsItIs().status.keyUpdates;
    key::addServiceFacts(input, facts);
    std::cout << key::prometheusText(input);
    return 0;
}

}  // namespace tools
}  // namespace velmora
