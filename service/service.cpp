#include "service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "key/errors.h"
#include "key/lock_file.h"
#include "key/repository.h"
#include "run/forkexec.h"
#include "service/config.h"
#include "service/key_scheduler.h"

namespace velmora {
namespace key {

namespace {

volatile sig_atomic_t isNeedStop = 0;
volatile sig_atomic_t isRereadRepository = 0;
struct stat savedRegistryStatus;
int lockDescriptor = -1;

constexpr unsigned kFallbackSleepLimit = 1200;
constexpr int kLoopPassesPerSecond = 49;
constexpr unsigned kLoopSpeedSleep = 30;

}  // namespace

void sigUsr1Handler(int) { isRereadRepository = 1; }
void sigIntHandler(int) { isNeedStop = 1; }
bool needStop() { return isNeedStop != 0; }

void initialize() {
    sigset_t mask;
    ::sigfillset(&mask);
    ::sigdelset(&mask, SIGINT);
    ::sigdelset(&mask, SIGUSR1);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);

    struct sigaction action = {};
    ::sigfillset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress ends early
    action.sa_handler = sigUsr1Handler;
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) ::_exit(4);
    action.sa_handler = sigIntHandler;
    if (::sigaction(SIGINT, &action, nullptr) != 0) ::_exit(5);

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
        lockDescriptor = ::open(QV_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0660);
        if (lockDescriptor < 0) {
            lockDescriptor = -1;
            throw system_error("open('" QV_LOCK_PATH "')", errno);
        }
        struct stat st;
        if (::fstat(lockDescriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(lockDescriptor);
            lockDescriptor = -1;
            throw std::runtime_error("Not a regular file: " QV_LOCK_PATH);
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
    throw system_error("flock('" QV_LOCK_PATH "')", error);
}

int QvEngineKv::getPid() { return lockHolderPid(QV_LOCK_PATH); }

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
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval timeout = {static_cast<time_t>(seconds), 0};
    const int ready = ::select(fd + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        if (errno == EINTR) return isRereadRepository ? 1 : 2;
        throw system_error("select", errno);
    }
    if (ready == 0) return 0;
    if (!FD_ISSET(fd, &readable)) throw std::runtime_error("select return ok with missing fd");
    return 1;
}

void delay(unsigned seconds) {
    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    ::sleep(seconds);  // SIGINT cuts it short
    ::sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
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

}  // namespace

int run(std::unique_ptr<Repository>& repository, KeyScheduler& scheduler) {
    for (;;) {
        const DateTime next = scheduler.nextDueTime();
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
                    ::sleep(static_cast<unsigned>(
                        std::min<long>(left, static_cast<long>(kFallbackSleepLimit))));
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
        if (step == Step::RunDue) {
            scheduler.runDueWork();
        } else if (step == Step::Reread) {
            isRereadRepository = 0;
            isRegistryChanged();
            std::unique_ptr<Repository> fresh(new Repository(QV_REPOSITORY_DIR, true));
            repository = std::move(fresh);
            if (!scheduler.replaceRepository(repository.get())) return 1;
        }
        if (isLoopSpeedHigh()) ::sleep(kLoopSpeedSleep);
        if (isNeedStop) return 0;
    }
}

}  // namespace key
}  // namespace velmora
