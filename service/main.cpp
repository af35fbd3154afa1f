// qv-engine-kv: keeps the server's key repository, asks the key servers about due keys, tells
// the product handlers about every change, and restarts itself after a fault.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/exception/exception.hpp>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "key/errors.h"
#include "key/handlers.h"
#include "key/repository.h"
#include "ops/settings.h"
#include "service/config.h"
#include "service/key_scheduler.h"
#include "service/service.h"
#include "service/status.h"

namespace {

using velmora::key::system_error;

// How long the launching command waits for the service to say it is ready.
constexpr int kLaunchWaitSeconds = 120;
// The descriptor the readiness pipe is moved to in the daemon.
constexpr int kReadyDescriptor = 3;

const char kUsage[] =
    "Usage: qv-engine-kv [--foreground]\n"
    "The product key service: keeps the key repository " QV_REPOSITORY_DIR
    ", asks the key servers\n"
    "about due keys and tells the product handlers about every change.\n"
    "\n"
    "Without options it starts in the background and exits once the service holds its lock\n"
    "and has opened the repository (status 0), or with the reason why it cannot (status 1).\n"
    "\n"
    "  --foreground  stay in the foreground and log to standard error (for systemd and\n"
    "                containers); systemd's readiness notification is used where it runs\n"
    "  --help        show this help\n"
    "  --version     show the version\n"
    "\n"
    "Signals: SIGTERM or SIGINT stops the service, SIGHUP or SIGUSR1 makes it re-read the\n"
    "repository. Status: qv-keyctl service status.\n";

// Descriptors 0 to 2 go to /dev/null: left closed, the next files opened would take their
// numbers, and a stray write to standard error would land in a key or index file. Whatever
// else the starting command left open is closed too (but `keep`), so that nothing of it lives
// on in the daemon or passes through its restart.
void detachStandardDescriptors(int keep) {
    const unsigned first = keep >= 0 ? static_cast<unsigned>(keep) + 1 : 0u;
    if (keep >= 0) {
        for (int fd = 0; fd < keep; ++fd) ::close(fd);
    }
    if (::syscall(SYS_close_range, first, ~0u, 0u) != 0) {
        for (int fd = static_cast<int>(first), end = ::getdtablesize(); fd < end; ++fd) ::close(fd);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (::open("/dev/null", O_RDWR) < 0) break;
    }
}

// The launching command's side of the readiness pipe: waits for the daemon's word.
[[noreturn]] void awaitReadiness(int fd) {
    std::string word;
    char buffer[512];
    struct pollfd wait = {fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&wait, 1, kLaunchWaitSeconds * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            std::cerr << "qv-engine-kv: no word from the service within " << kLaunchWaitSeconds
                      << " s; it may still be starting (see qv-keyctl service status)\n";
            ::_exit(1);
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        word.append(buffer, static_cast<std::size_t>(n));
        if (word.size() > 4096) break;
    }
    if (word == "ok") ::_exit(0);
    // A second start is no failure (LSB): the one that runs stays.
    if (word.compare(0, 8, "running ") == 0) {
        std::cerr << "qv-engine-kv: already running as pid " << word.substr(8) << "\n";
        ::_exit(0);
    }
    if (word.empty())
        word =
            "the service ended, or restarted after a fault, while starting (see qv-keyctl "
            "service status)";
    std::cerr << "qv-engine-kv: " << word << "\n";
    ::_exit(1);
}

// What went wrong with the account, in an operator's words.
std::string accountProblem(const char* what, const char* name) {
    return std::string(what) + " " + name + " does not exist";
}

void takeIdentity() {
    errno = 0;
    if (::getuid() == 0) {
        const struct group* group = ::getgrnam(QV_ACCOUNT);
        if (!group)
            throw velmora::key::StartFailure(system_error("getgrnam('" QV_ACCOUNT "')", errno),
                                             accountProblem("group", QV_ACCOUNT));
        const gid_t gid = group->gr_gid;
        const struct passwd* user = ::getpwnam(QV_ACCOUNT);
        if (!user)
            throw velmora::key::StartFailure(system_error("getpwnam('" QV_ACCOUNT "')", errno),
                                             accountProblem("account", QV_ACCOUNT));
        const struct group* data = ::getgrnam(QV_DATA_GROUP);
        velmora::key::prepareServiceDirectories(user->pw_uid, gid, data ? data->gr_gid : gid);
        if (::setgid(gid) != 0) throw system_error("setgid('" QV_ACCOUNT "')", errno);
        if (::initgroups(QV_ACCOUNT, gid) != 0)
            throw system_error("initgroups('" QV_ACCOUNT "', lorvadmGroup->gr_gid)", errno);
        if (::setuid(user->pw_uid) != 0) throw system_error("setuid('" QV_ACCOUNT "')", errno);
        return;
    }
    const struct passwd* user = ::getpwnam(QV_ACCOUNT);
    if (!user)
        throw velmora::key::StartFailure(system_error("getpwnam('" QV_ACCOUNT "')", errno),
                                         accountProblem("account", QV_ACCOUNT));
    const bool sameUser = ::getuid() == user->pw_uid;
    const struct group* group = ::getgrnam(QV_ACCOUNT);
    if (!group)
        throw velmora::key::StartFailure(system_error("getgrnam('" QV_ACCOUNT "')", errno),
                                         accountProblem("group", QV_ACCOUNT));
    const bool sameGroup = ::getgid() == group->gr_gid;
    const struct group* data = ::getgrnam(QV_DATA_GROUP);
    if (!data)
        throw velmora::key::StartFailure(system_error("getgrnam('" QV_DATA_GROUP "')", errno),
                                         accountProblem("group", QV_DATA_GROUP));
    if (!sameUser || !sameGroup || !::group_member(data->gr_gid))
        throw velmora::key::StartFailure(std::runtime_error("Invalid credentials"),
                                         "must be started by root or by the account " QV_ACCOUNT
                                         " (group " QV_DATA_GROUP ")");
}

// The fresh way: daemon (unless in the foreground), identity, signals, lock. Returns -1 to go
// on, or an exit status.
int startFresh(bool foreground) {
    if (!foreground) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
        pid_t pid = ::fork();
        if (pid < 0) return 1;
        if (pid > 0) {
            ::close(ready[1]);
            awaitReadiness(ready[0]);
        }
        ::close(ready[0]);
        ::umask(0);
        if (::setsid() < 0) return 2;
        pid = ::fork();
        if (pid < 0) return 1;
        if (pid > 0) ::_exit(0);
        if (::chdir("/") != 0) return 3;
        if (::dup2(ready[1], kReadyDescriptor) < 0) return 3;
        detachStandardDescriptors(kReadyDescriptor);
        ::fcntl(kReadyDescriptor, F_SETFD, FD_CLOEXEC);
        velmora::key::setReadinessPipe(kReadyDescriptor);
    } else {
        ::umask(0);
        if (::chdir("/") != 0) return 3;
        // Standard input, output and error stay; nothing else of the caller does.
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            for (int fd = 3, end = ::getdtablesize(); fd < end; ++fd) ::close(fd);
        }
    }
    takeIdentity();
    velmora::key::initialize();
    if (!velmora::key::QvEngineKv::setRunning()) {
        velmora::key::reportAlreadyRunning(velmora::key::QvEngineKv::getPid());
        // The daemon itself ends with 1, as the design has it; the launcher, told, exits 0.
        return 1;
    }
    velmora::key::serviceStatus().started = velmora::key::get_current_time();
    velmora::key::loadKeyUpdates();
    return -1;
}

// Where the metrics go under `settings`; empty: nowhere.
std::string metricsFileOf(const velmora::key::Settings& settings) {
    if (settings.metricsFile.empty()) return QV_METRICS_FILE;
    return settings.metricsFile == "off" ? std::string() : settings.metricsFile;
}

// A restarted image: reports the message it was handed, and waits unless asked to stop.
// Returns -1 to go on, or an exit status.
int startRestarted() {
    velmora::key::initialize();
    const char* inherited = ::getenv("KV_MESSAGE");
    std::string message = inherited ? inherited : "";
    // Handed on to nothing: the handlers this image runs must not see it.
    ::unsetenv("KV_MESSAGE");
    // The metrics say at once that the service waits: monitoring alerts on it. The settings
    // are read for good after the wait; a file broken meanwhile leaves the built-in path here.
    try {
        velmora::key::setMetricsFile(metricsFileOf(velmora::key::readSettings(QV_CONFIG_PATH)));
    } catch (const std::exception&) {
        velmora::key::setMetricsFile(QV_METRICS_FILE);
    }
    velmora::key::loadKeyUpdates();
    velmora::key::restartedWith(message);
    if (!message.empty()) velmora::key::reportRestart(message);
    if (velmora::key::needStop()) return 0;
    velmora::key::delay(QV_RESTART_DELAY);
    return velmora::key::needStop() ? 0 : -1;
}

int serve(const velmora::key::Settings& settings) {
    std::unique_ptr<velmora::key::Repository> repository;
    try {
        repository.reset(new velmora::key::Repository(QV_REPOSITORY_DIR, true));
    } catch (const std::exception& e) {
        velmora::key::reportStartFailure(
            std::string("cannot open the repository " QV_REPOSITORY_DIR ": ") + e.what() +
            " (the service retries after " + std::to_string(QV_RESTART_DELAY) + " s)");
        throw;
    }
    velmora::key::KeyServerOptions options;
    options.timeout = settings.keyServerTimeout;
    options.caFile = settings.keyServerCaFile;
    options.interrupted = velmora::key::needStop;
    velmora::key::KeyScheduler scheduler(repository.get(), options);
    velmora::key::restoreKeyUpdates(scheduler);
    velmora::key::reportReady(*repository, scheduler);
    const int status = velmora::key::needStop() ? 0 : velmora::key::run(repository, scheduler);
    return velmora::key::stopped(status, repository.get(), &scheduler);
}

}  // namespace

int main(int argc, char** argv) {
    using velmora::key::reportMessage;
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "qv-engine-kv " QV_VERSION "\n";
            return 0;
        }
        if (arg == "--foreground") {
            foreground = true;
        } else {
            std::cerr << "qv-engine-kv: unknown argument '" << arg
                      << "'\nTry 'qv-engine-kv --help'.\n";
            return 2;
        }
    }
    velmora::key::setForeground(foreground);

    velmora::key::Settings settings;
    try {
        bool restarted = false;
        if (velmora::key::isReexec()) {
            restarted = true;
            const int status = startRestarted();
            if (status >= 0) return velmora::key::stopped(status);
        } else {
            const int status = startFresh(foreground);
            if (status >= 0) return status;
        }
        try {
            settings = velmora::key::readSettings(QV_CONFIG_PATH);
            velmora::key::checkKeyServerCaFile(settings);
        } catch (const std::exception& e) {
            // A service that ran with its settings and met a fault does not end for good on a
            // settings file broken meanwhile: it waits again, saying why, and reads it again.
            if (restarted) {
                reportMessage(std::string("Exception in initialize: ") + e.what());
                velmora::key::restartAfterFault(
                    (std::string("std::exception: ") + e.what()).c_str());
            }
            throw;
        }
        velmora::key::Handlers::setDefaultTimeLimit(settings.handlerTimeout);
        velmora::key::setMetricsFile(metricsFileOf(settings));
    } catch (const velmora::key::StartFailure& e) {
        reportMessage(std::string("Exception in initialize: ") + e.what());
        velmora::key::reportStartFailure(e.operatorText());
        return 2;
    } catch (const std::exception& e) {
        reportMessage(std::string("Exception in initialize: ") + e.what());
        velmora::key::reportStartFailure(e.what());
        return 2;
    } catch (...) {
        reportMessage("Exception in initialize.");
        velmora::key::reportStartFailure("unknown error");
        return 2;
    }

    try {
        return serve(settings);
    } catch (const std::exception& e) {
        velmora::key::restartAfterFault((std::string("std::exception: ") + e.what()).c_str());
    } catch (const boost::exception&) {
        velmora::key::restartAfterFault("boost:exception");
    } catch (...) {
        velmora::key::restartAfterFault("Unknown exception");
    }
}
