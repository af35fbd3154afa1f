// The service's start, its loop (index changes, due keys, signals), its re-reads and what it
// tells systemd.
#include "service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "key/directory.h"
#include "key/errors.h"
#include "key/file_ops.h"
#include "key/handlers.h"
#include "key/key_reader.h"
#include "key/lock_file.h"
#include "key/repository.h"
#include "key/storable_text.h"
#include "ops/service_files.h"
#include "ops/status_file.h"
#include "run/forkexec.h"
#include "service/config.h"
#include "service/key_scheduler.h"
#include "service/status.h"

namespace velmora {
namespace key {

namespace {

// The single-instance lock's path, as messages name it.
std::string lockPath() { return std::string(QV_REPOSITORY_DIR) + "/lock/" + kServiceLockName; }

volatile sig_atomic_t isNeedStop = 0;
volatile sig_atomic_t isRereadRepository = 0;
struct stat savedRegistryStatus;
int lockDescriptor = -1;

constexpr unsigned kFallbackSleepLimit = 1200;
constexpr int kLoopPassesPerSecond = 49;
constexpr unsigned kLoopSpeedSleep = 30;

}  // namespace

namespace {

// The signal handlers write a byte here, so that a wait that begins just after a flag was
// tested still ends at once: the byte waits in the pipe.
int wakePipe[2] = {-1, -1};

void wake() {
    const int saved = errno;
    if (wakePipe[1] >= 0) {
        const char byte = 'w';
        if (::write(wakePipe[1], &byte, 1) < 0) {
            // Full: a wake-up is pending anyway.
        }
    }
    errno = saved;
}

void drainWakePipe() {
    char bytes[64];
    while (wakePipe[0] >= 0 && ::read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Sleeps up to `seconds`, or until a signal handler wakes the service.
void sleepUnlessWoken(long seconds) {
    struct pollfd wait = {wakePipe[0], POLLIN, 0};
    const long long ms = seconds * 1000LL;
    ::poll(&wait, wakePipe[0] >= 0 ? 1 : 0,
           static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max())));
    drainWakePipe();
}

}  // namespace

void sigUsr1Handler(int) {
    isRereadRepository = 1;
    wake();
}
void sigIntHandler(int) {
    isNeedStop = 1;
    wake();
}
bool needStop() { return isNeedStop != 0; }

void initialize() {
    if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) ::_exit(4);
    // The handlers first: a stop or re-read request that is already pending (it may have come
    // through the restart exec) is then taken, not lost, when the mask lets it through.
    struct sigaction action = {};
    ::sigfillset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress ends early
    action.sa_handler = sigUsr1Handler;
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) ::_exit(4);
    if (::sigaction(SIGHUP, &action, nullptr) != 0) ::_exit(4);
    action.sa_handler = sigIntHandler;
    if (::sigaction(SIGINT, &action, nullptr) != 0) ::_exit(5);
    if (::sigaction(SIGTERM, &action, nullptr) != 0) ::_exit(5);

    sigset_t mask;
    ::sigfillset(&mask);
    for (const int signo : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) ::sigdelset(&mask, signo);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);

    initFaultSignals();
    ::openlog(QV_SYSLOG_IDENT, LOG_PID, LOG_USER);
    // No core dumps and no ptrace by the account's other processes: the memory holds the keys'
    // update tickets. Taken again after every restart, since the exec may reset it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A stop request ends a running handler rather than waiting for it.
    run::setInterruptCheck(needStop);
}

bool QvEngineKv::setRunning() {
    if (lockDescriptor == -1) {
        // Not close-on-exec: the lock must pass through the restart exec. Never through a link,
        // never blocking on a FIFO, and only ever a regular file.
        // Reached through the repository's descriptor: "lock" is the data group's to rename,
        // and nothing a member puts in its place is followed.
        const Directory lockDir = Directory::open(QV_REPOSITORY_DIR).sub("lock");
        lockDescriptor = ::openat(lockDir.fd(), kServiceLockName,
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0660);
        if (lockDescriptor < 0) {
            lockDescriptor = -1;
            throw system_error(("open('" + lockPath() + "')").c_str(), errno);
        }
        struct stat st;
        if (::fstat(lockDescriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(lockDescriptor);
            lockDescriptor = -1;
            throw std::runtime_error("Not a regular file: " + lockPath());
        }
    }
    struct flock request = {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    if (::fcntl(lockDescriptor, F_SETLK, &request) == 0) return true;
    const int error = errno;
    ::close(lockDescriptor);
    lockDescriptor = -1;
    if (error == EAGAIN || error == EACCES) return false;
    throw system_error(("flock('" + lockPath() + "')").c_str(), error);
}

int QvEngineKv::getPid() {
    // Asked as root too (is this image the restarted service?): never by a path a member could
    // have sent elsewhere.
    try {
        const Directory lockDir = Directory::open(QV_REPOSITORY_DIR).sub("lock");
        return lockHolderPidOrRefuse(lockDir.fd(), kServiceLockName, lockPath());
    } catch (const std::exception&) {
        return 0;
    }
}

namespace {

// The index is replaced by rename, possibly several times within one second: a new file (inode)
// or any change of its times or size counts, not the modification second alone.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool isRegistryChanged() {
    struct stat status;
    if (::stat(QV_REGISTRY_PATH, &status) != 0) return true;
    if (sameFile(status, savedRegistryStatus)) return false;
    savedRegistryStatus = status;
    return true;
}

int inotify_wait(long seconds) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw system_error("inotify_init", errno);
    const int watch =
        ::inotify_add_watch(fd, QV_REGISTRY_PATH, IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF);
    if (watch < 0) {
        const int error = errno;
        ::close(fd);
        throw system_error("inotify_add_watch", error);
    }
    // The watch and the instance go on every path.
    struct Watch {
        int fd, watch;
        ~Watch() {
            ::inotify_rm_watch(fd, watch);
            ::close(fd);
        }
    } guard{fd, watch};

    if (isRegistryChanged()) return 1;  // changed before the watch existed
    // A request that came before the wait began left a byte in the wake pipe.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    FD_SET(wakePipe[0], &readable);
    struct timeval timeout = {static_cast<time_t>(seconds), 0};
    const int ready =
        ::select(std::max(fd, wakePipe[0]) + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        if (errno == EINTR) return isRereadRepository ? 1 : 2;
        throw system_error("select", errno);
    }
    if (ready == 0) return 0;
    if (FD_ISSET(wakePipe[0], &readable)) {
        drainWakePipe();
        if (isRereadRepository) return 1;
        if (isNeedStop) return 2;
    }
    if (!FD_ISSET(fd, &readable)) return isRegistryChanged() ? 1 : 0;
    return 1;
}

void delay(unsigned seconds) {
    sigset_t reread;
    ::sigemptyset(&reread);
    ::sigaddset(&reread, SIGUSR1);
    ::sigaddset(&reread, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &reread, nullptr);
    // A stop request cuts it short, also one that came before it began.
    const time_t end = ::time(nullptr) + seconds;
    for (time_t now = ::time(nullptr); now < end && !isNeedStop; now = ::time(nullptr))
        sleepUnlessWoken(end - now);
    ::sigprocmask(SIG_UNBLOCK, &reread, nullptr);
}

bool isLoopSpeedHigh() {
    static time_t t = ::time(nullptr);
    static int iter = 0;
    const time_t now = ::time(nullptr);
    if (now != t) {
        t = now;
        iter = 0;
        return false;
    }
    return ++iter > kLoopPassesPerSecond;
}

namespace {

// Whole seconds until `next`; the largest count for a due time that never comes.
long secondsUntil(const DateTime& next, const DateTime& now) {
    const boost::posix_time::time_duration left = next - now;
    if (left.is_special()) return std::numeric_limits<long>::max() / 1000000;
    return static_cast<long>(left.total_microseconds() / 1000000);
}

enum class Step { Wait, Reread, RunDue, Guard };

// "a, b, c", at most ten names and how many more.
std::string someOf(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 10; ++i) text += (i ? ", " : "") + names[i];
    if (names.size() > 10) text += ", and " + std::to_string(names.size() - 10) + " more";
    return text;
}

// The keys of a view and their update times: what a re-read is compared with.
using KeysSeen = std::map<std::string, DateTime>;
KeysSeen keysSeen(const Repository& repository) {
    KeysSeen seen;
    for (const KeyPtr& key : repository.getKeys())
        seen[key->getId()] = repository.getActiveKeyUpdateTime(key->getId());
    return seen;
}

// What `systemctl status` shows beside the state.
// One line, whatever the text holds (an exception may quote the index, which the data group
// writes): every further line would be another command to systemd.
void statusText(const std::string& text, const char* before = "") {
    ::sd_notifyf(0, "%sSTATUS=%s", before, printableText(text, false).c_str());
}

std::string keysText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " key" : " keys");
}

// Logs what a re-read found: the keys, and which came, went or were rescheduled.
void logReread(KeysSeen old, const Repository& after, bool asked) {
    std::vector<std::string> added, rescheduled;
    for (const KeyPtr& key : after.getKeys()) {
        const auto found = old.find(key->getId());
        if (found == old.end()) {
            added.push_back(key->getId());
            continue;
        }
        if (found->second != after.getActiveKeyUpdateTime(key->getId()))
            rescheduled.push_back(key->getId());
        old.erase(found);
    }
    std::vector<std::string> removed;
    for (const auto& gone : old) removed.push_back(gone.first);
    std::string text =
        std::string(asked ? "Re-read the repository on request: " : "Re-read the repository: ") +
        keysText(after.getKeys().size());
    if (!added.empty()) text += "; added " + someOf(added);
    if (!removed.empty()) text += "; removed " + someOf(removed);
    if (!rescheduled.empty()) text += "; rescheduled " + someOf(rescheduled);
    // The service's own index writes come back as changes: unless something changed, or an
    // operator asked, that is only for debugging.
    const bool news = asked || !added.empty() || !removed.empty() || !rescheduled.empty();
    // The keys the line names, as fields: `journalctl QV_KEY_ID=...` shows when a key came,
    // went or was rescheduled.
    LogFields fields;
    for (const std::vector<std::string>* named : {&added, &removed, &rescheduled}) {
        for (std::size_t i = 0; i < named->size() && i < 10; ++i)
            fields.emplace_back("QV_KEY_ID", (*named)[i]);
    }
    logMessage(news ? LOG_INFO : LOG_DEBUG, text, fields);
    statusText("running, " + keysText(after.getKeys().size()));
}

int readinessFd = -1;
bool foregroundMode = false;

// Tells the launcher `word` and closes the pipe.
void tellLauncher(const std::string& word) {
    if (readinessFd < 0) return;
    writeDescriptor(readinessFd, word);
    ::close(readinessFd);
    readinessFd = -1;
}

}  // namespace

void setForeground(bool foreground) {
    foregroundMode = foreground;
    setLogToStandardError(foreground);
}
bool isForeground() { return foregroundMode; }
void setReadinessPipe(int fd) { readinessFd = fd; }

void reportReady(const Repository& repository, const KeyScheduler& scheduler) {
    ServiceStatus& status = serviceStatus();
    const bool restarted = status.restarts > 0;
    if (status.started.is_special()) status.started = get_current_time();
    status.state = "running";
    status.waitingUntil = DateTime();
    writeStatus(&repository, &scheduler);
    tellLauncher("ok");
    ::sd_notifyf(0, "READY=1\nSTATUS=running, %s", keysText(repository.getKeys().size()).c_str());
    logMessage(LOG_INFO, std::string("qv-engine-kv " QV_VERSION) +
                             (restarted ? " running again" : " started") + " (pid " +
                             std::to_string(::getpid()) + ", repository " QV_REPOSITORY_DIR ", " +
                             keysText(repository.getKeys().size()) + ")");
}

void reportStartFailure(const std::string& why) {
    tellLauncher(why);
    statusText(why);
}

void reportRestart(const std::string& message) {
    const DateTime until = serviceStatus().waitingUntil;
    std::string resume = "now";
    if (!until.is_special()) {
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d UTC",
                      static_cast<int>(until.time_of_day().hours()),
                      static_cast<int>(until.time_of_day().minutes()));
        resume = clock;
    }
    const std::string fault = faultInWords(message);
    // Ready too: the restarted image is the service, waiting as designed. A start that waits
    // for readiness (systemctl start, an upgrade) returns, and systemd does not kill it at the
    // start time-out and start it again every few minutes.
    statusText("waiting after a fault until " + resume + " (" + fault + ")", "READY=1\n");
    std::string text = "Restarted after a fault: " + fault + "; resuming at " + resume;
    // The handed-over report (addresses, registers) is for the developers: a field of its own
    // where the journal keeps fields, the end of the line otherwise.
    if (!logsToJournal()) text += "; details: " + message;
    logMessage(LOG_ERR, text, {{"QV_FAULT_REPORT", message}});
}

void reportAlreadyRunning(int pid) {
    const std::string pidText = std::to_string(pid);
    tellLauncher("running " + pidText);
    if (foregroundMode) std::cerr << "qv-engine-kv: already running as pid " << pidText << "\n";
}

int stopped(int status, const Repository* repository, const KeyScheduler* scheduler) {
    ::sd_notify(0, "STOPPING=1\nSTATUS=stopping");
    serviceStatus().state = "stopped";
    writeStatus(repository, scheduler);
    logMessage(LOG_INFO,
               "qv-engine-kv " QV_VERSION " stopped (pid " + std::to_string(::getpid()) + ")");
    return status;
}

void restartAfterFault(const char* message) {
    // A stop asked for is never lost to a restart.
    if (isNeedStop) {
        reportMessage(std::string("Stopping instead of restarting after: ") + message);
        ::_exit(stopped(0));
    }
    reexecWithMessage(message);
}

void logHandlerErrors(Repository& repository) {
    HandlerErrors& errors = repository.getHandlerErrors();
    for (const auto& error : errors) {
        ++serviceStatus().handlerFailures;
        const std::string text = handlerFailureText(*error);
        const auto* failure = dynamic_cast<const HandlerFailure*>(error.get());
        if (!failure) {
            logMessage(LOG_WARNING, text);
            continue;
        }
        LogFields fields{{"QV_HANDLER", failure->handler},
                         {"QV_HANDLER_COMMAND", failure->command}};
        if (!failure->keyId.empty()) fields.emplace_back("QV_KEY_ID", failure->keyId);
        logMessage(LOG_WARNING, text, fields);
    }
    errors.clear();
}

// What the loop does next: re-read when asked or when the index changed, run the due work
// when `next` has come, or check whether it must stop (Guard); waits for one of them.
Step awaitStep(const DateTime& next) {
    Step step = Step::Wait;
    if (isRereadRepository) {
        step = Step::Reread;
    } else if (isNeedStop) {
        step = Step::Guard;
    }
    while (step == Step::Wait) {
        DateTime now = get_current_time();
        if (!(now < next)) {
            step = Step::RunDue;
            break;
        }
        int result;
        try {
            result = inotify_wait(secondsUntil(next, now));
        } catch (const std::exception&) {
            // Watching failed (the index may be missing): sleep instead.
            if (isRegistryChanged()) {
                result = 1;
            } else if (!((now = get_current_time()) < next)) {
                result = 0;
            } else {
                const long left = secondsUntil(next, now);
                sleepUnlessWoken(std::min<long>(left, static_cast<long>(kFallbackSleepLimit)));
                if (isRereadRepository) {
                    step = Step::Reread;
                } else if (isNeedStop) {
                    step = Step::Guard;
                }
                continue;
            }
        }
        switch (result) {
            case 1:
                step = Step::Reread;
                break;
            case 0:
                step = Step::RunDue;
                break;
            case 2:
                step = Step::Guard;
                break;
            default:
                throw std::logic_error(std::string("run") + ": waitResult is unknown");
        }
    }
    return step;
}

// Replaces the repository's view with a new reading (`repository` then points to it); false
// when the scheduler cannot take it.
bool reread(std::unique_ptr<Repository>& repository, KeyScheduler& scheduler) {
    const bool asked = isRereadRepository != 0;
    isRereadRepository = 0;
    if (!asked) logMessage(LOG_DEBUG, "Saw a change of " QV_REGISTRY_PATH);
    isRegistryChanged();
    // A new view takes over what the old one read: documents whose file is unchanged keep
    // their keys unread, and the index is parsed only when its text is not the one the old
    // view holds (after the service's own write it is). The old view is emptied first, so
    // that the two never take memory at once; what the log compares is kept aside. The
    // memory it frees stays with the process for the next view: handing it back to the
    // system only to fault it in again made a re-read a seventh slower. Should the new view
    // fail, the service restarts, as after any unhandled error.
    const KeysSeen before = keysSeen(*repository);
    // Asked for, it reads every document again: the operator's way past a document changed
    // without its file's status showing it.
    if (asked) repository->close();
    std::unique_ptr<Repository> next(new Repository(QV_REPOSITORY_DIR, true, *repository));
    repository = std::move(next);
    logReread(before, *repository, asked);
    if (!scheduler.replaceRepository(repository.get())) return false;
    serviceStatus().lastReread = get_current_time();
    return true;
}

// The documents of keys/ that are not keys, each logged at warning once, with the words
// qv-keyctl uses; again only when its reason changes, or when it comes back after it was gone
// or usable.
void logUnreadableDocuments(const Repository& repository) {
    // A reason may quote the document, which the data group writes: a line of it, cut as the
    // status file cuts messages, and a bounded number of lines per reading.
    constexpr int kLinesPerReading = 20;
    static std::map<std::string, std::string> said;
    std::map<std::string, std::string> now;
    int logged = 0, unsaid = 0;
    for (const auto& skipped : repository.getSkippedDocuments()) {
        std::string reason = readerErrorText(skipped.second);
        reason = reason.substr(0, reason.find('\n'));
        reason = clippedMessage(reason);
        const auto before = said.find(skipped.first);
        if (before == said.end() || before->second != reason) {
            if (logged < kLinesPerReading) {
                logMessage(LOG_WARNING, "keys/" + skipped.first + " left out: " + reason,
                           {{"QV_DOCUMENT", skipped.first}});
                ++logged;
            } else {
                ++unsaid;
            }
        }
        now.emplace(skipped.first, std::move(reason));
    }
    if (unsaid > 0)
        logMessage(LOG_WARNING, std::to_string(unsaid) +
                                    (unsaid == 1 ? " more document" : " more documents") +
                                    " of keys/ left out (qv-keyctl list names them)");
    said = std::move(now);
}

// The service's loop until it is asked to stop (0), or a re-read cannot be taken over (1).
int run(std::unique_ptr<Repository>& repository, KeyScheduler& scheduler) {
    logUnreadableDocuments(*repository);
    for (;;) {
        const Step step = awaitStep(scheduler.nextDueTime());
        if (step == Step::RunDue) {
            scheduler.runDueWork();
        } else if (step == Step::Reread && !reread(repository, scheduler)) {
            return 1;
        }
        logHandlerErrors(*repository);
        logUnreadableDocuments(*repository);
        writeStatus(repository.get(), &scheduler);
        if (isLoopSpeedHigh()) sleepUnlessWoken(kLoopSpeedSleep);
        if (isNeedStop) return 0;
    }
}

}  // namespace key
}  // namespace velmora
