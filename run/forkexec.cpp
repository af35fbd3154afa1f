// fork and exec with the child's identity, descriptors and limits set up before exec, and the
// parent's bounded read of its output within the time limit.
#include "run/forkexec.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "key/errors.h"

extern char** environ;

namespace velmora {
namespace run {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The runner's own failures keep the texts of the original runner ("fork() failed",
// "select() failed") although it now polls: callers and operators match on them.
[[noreturn]] void system_error(const std::string& what, int errnum) {
    throw std::runtime_error(what + "\nSystem error: " + key::errorText(errnum));
}

InterruptCheck interruptCheck = nullptr;

constexpr std::size_t kHandlerOutputLimit = 64 * 1024;
// How often a running program's time and the interrupt check are looked at, at the least.
constexpr milliseconds kCheckInterval{250};

// Owns one descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// A pipe whose ends are close-on-exec and numbered above 2, so that they never stand where the
// child's standard descriptors go, even when the caller runs with 0, 1 and 2 closed.
void makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) system_error("forkExecvGetOutErr: pipe() failed", errno);
    for (int& fd : fds) {
        if (fd > 2) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0) {
            ::close(fds[0] == moved ? fds[1] : fds[0]);
            system_error("forkExecvGetOutErr: pipe() failed", error);
        }
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        system_error("forkExecvGetOutErr: fcntl(O_NONBLOCK) failed", errno);
}

// One output stream of the program: what is kept of it, and how much was dropped past the
// limit.
class Capture {
  public:
    Capture(std::string* text, std::size_t limit) : text_(text), limit_(limit) {}

    // Appends what can be read now, at most 64 KiB so that a writer that never stops cannot
    // keep the caller from its time checks; false at end of file.
    bool readFrom(int fd) {
        char buffer[4096];
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                keep(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return false;
            } else if (errno == EAGAIN) {
                return true;
            } else if (errno != EINTR) {
                system_error("readToString() failed", errno);
            }
        }
        return true;
    }
    bool cut() const { return dropped_ != 0; }
    // Says what was dropped. The line the limit cut goes too: a reader of the output must
    // never take the part of a line for the whole of it.
    void finish() {
        if (dropped_ == 0) return;
        const std::string::size_type lastBreak = text_->rfind('\n');
        const std::size_t kept = lastBreak == std::string::npos ? 0 : lastBreak + 1;
        dropped_ += text_->size() - kept;
        text_->resize(kept);
        *text_ += "[" + std::to_string(dropped_) + " more bytes dropped]\n";
    }

  private:
    void keep(const char* data, std::size_t size) {
        std::size_t kept = size;
        if (limit_ != 0) kept = std::min(size, limit_ > text_->size() ? limit_ - text_->size() : 0);
        text_->append(data, kept);
        dropped_ += size - kept;
    }

    std::string* text_;
    std::size_t limit_;
    unsigned long long dropped_ = 0;
};

// What the child tells the parent when it cannot get to the program: the step and its error.
struct StartReport {
    int step;
    int error;
};
const char* const kStepTexts[] = {"execv() failed",  "setgroups() failed",    "setgid() failed",
                                  "setuid() failed", "identity check failed", "chdir() failed"};
enum Step { kExec = 0, kSetGroups, kSetGid, kSetUid, kIdentityCheck, kChdir };

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls
// are made, since the caller may have other threads.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int outWrite, errWrite, reportWrite;
    const RunOptions* options;
};

[[noreturn]] void failChild(int reportWrite, int step, int error) {
    const StartReport report{step, error};
    if (::write(reportWrite, &report, sizeof report) < 0) {
        // The parent then sees a child that ended at once.
    }
    ::_exit(255);
}

void takeIdentity(const ChildPlan& plan) {
    const Identity& id = plan.options->identity;
    if (::setgroups(id.groups.size(), id.groups.data()) != 0)
        failChild(plan.reportWrite, kSetGroups, errno);
    if (::setgid(id.gid) != 0) failChild(plan.reportWrite, kSetGid, errno);
    if (::setuid(id.uid) != 0) failChild(plan.reportWrite, kSetUid, errno);
    // Verified: a user that could take root back would make the whole step worthless.
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    const bool same = ::getresuid(&ruid, &euid, &suid) == 0 &&
                      ::getresgid(&rgid, &egid, &sgid) == 0 && ruid == id.uid && euid == id.uid &&
                      suid == id.uid && rgid == id.gid && egid == id.gid && sgid == id.gid;
    if (!same || (id.uid != 0 && ::setuid(0) == 0))
        failChild(plan.reportWrite, kIdentityCheck, EPERM);
}

[[noreturn]] void startChild(const ChildPlan& plan) {
    // A session of its own, not only a process group: no controlling terminal, so a program
    // run for root can neither type into root's terminal nor write to it.
    ::setsid();
    if (plan.options->umask >= 0) ::umask(static_cast<mode_t>(plan.options->umask));
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &byDefault, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || (null != 0 && ::dup2(null, 0) < 0) || ::dup2(plan.outWrite, 1) < 0 ||
        ::dup2(plan.errWrite, 2) < 0)
        failChild(plan.reportWrite, kExec, errno);
    if (null > 2) ::close(null);
    // Nothing of the caller but 0, 1 and 2 reaches the program; the report pipe stays open
    // until the exec succeeds.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3, end = ::getdtablesize(); fd < end; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    const int program = plan.options->programFd;
    if (program >= 0 && ::fcntl(program, F_SETFD, 0) != 0)
        failChild(plan.reportWrite, kExec, errno);
    // Before the identity changes: the caller's working directory may be one that only it
    // can reach, and the program must not inherit a way into it.
    const std::string& directory = plan.options->workingDirectory;
    if (!directory.empty() && ::chdir(directory.c_str()) != 0)
        failChild(plan.reportWrite, kChdir, errno);
    if (plan.options->changeIdentity) takeIdentity(plan);
    if (program >= 0) {
        ::fexecve(program, plan.argv, plan.envp);
    } else {
        ::execve(plan.path, plan.argv, plan.envp);
    }
    failChild(plan.reportWrite, kExec, errno);
}

void waitFor(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(when - now).count()) + 1;
}

// The parent's ends of a started child's pipes: its standard output, its standard error, and
// its word on the start (end of file once the exec succeeded, a report when it could not get
// there). All three are non-blocking.
struct ChildPipes {
    Fd out, err, report;
};

// Forks the child that runs `path`; its pipes' parent ends are left in `pipes`.
pid_t startProgram(const std::string& path, std::vector<char*>& argv, std::vector<char*>& envp,
                   const RunOptions& options, ChildPipes& pipes) {
    Fd outWrite, errWrite, reportWrite;
    makePipe(pipes.out, outWrite);
    makePipe(pipes.err, errWrite);
    makePipe(pipes.report, reportWrite);
    setNonBlocking(pipes.out.get());
    setNonBlocking(pipes.err.get());

    const pid_t pid = ::fork();
    if (pid < 0) system_error("forkExecvPipes: fork() failed", errno);
    if (pid == 0) {
        startChild(ChildPlan{path.c_str(), argv.data(),
                             options.replaceEnvironment ? envp.data() : environ, outWrite.get(),
                             errWrite.get(), reportWrite.get(), &options});
    }
    setNonBlocking(pipes.report.get());
    return pid;
}

// The error text of a start that failed, or nothing (yet). The report pipe is closed once it
// has said all it will.
std::string readStartReport(Fd& report) {
    StartReport said{};
    const ssize_t got = ::read(report.get(), &said, sizeof said);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return std::string();
    report.reset();
    if (got != static_cast<ssize_t>(sizeof said)) return std::string();
    const int step = said.step >= 0 && said.step <= kChdir ? said.step : kExec;
    return std::string(kStepTexts[step]) + ": " + key::errorText(said.error) + "\n";
}

// The child is reaped on every path, also when reading fails: its group is killed first.
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        int status;
        waitFor(pid, &status);
    }
};

// How the watch of a running program ended.
struct Watched {
    bool exited = false;
    bool waitFailed = false;  // the program's end could not be waited for
    int status = 0;
    const char* stopped = nullptr;  // "timed out" or "interrupted"
    std::string startFailure;
};

// Reads the program's output until it has ended and closed its pipes (or the grace period after
// its end is over), its time limit is reached, the caller interrupts, or its start failed.
Watched watchProgram(Reaper& reaper, ChildPipes& pipes, Capture& out, Capture& err,
                     const RunOptions& options) {
    const pid_t pid = reaper.pid;
    // The end of the program itself is watched through a process descriptor where the kernel
    // has them, else by asking at short intervals.
    Fd exitWatch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const milliseconds interval = exitWatch.open() ? kCheckInterval : milliseconds(20);
    const Clock::time_point start = Clock::now();
    const bool limited = options.timeLimit.count() > 0;
    Clock::time_point graceEnd;
    Watched watched;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool exited = watched.exited;
        if (exited && (!(pipes.out.open() || pipes.err.open()) || now >= graceEnd)) break;
        if (!exited && limited && now - start >= options.timeLimit) {
            watched.stopped = "timed out";
            break;
        }
        if (!exited && interruptCheck && interruptCheck()) {
            watched.stopped = "interrupted";
            break;
        }
        Clock::time_point wake = now + interval;
        if (exited) wake = std::min(wake, graceEnd);
        if (!exited && limited) wake = std::min(wake, start + options.timeLimit);
        // poll rather than select: descriptor numbers above FD_SETSIZE are valid here.
        struct pollfd polled[4] = {{pipes.out.get(), POLLIN, 0},
                                   {pipes.err.get(), POLLIN, 0},
                                   {exited ? -1 : exitWatch.get(), POLLIN, 0},
                                   {pipes.report.get(), POLLIN, 0}};
        const int ready = ::poll(polled, 4, millisecondsUntil(wake, now));
        if (ready < 0 && errno != EINTR) system_error("forkExecvGetOutErr: select() failed", errno);
        const bool interrupted = ready < 0;
        if (pipes.out.open() && (interrupted || polled[0].revents != 0)) {
            if (!out.readFrom(pipes.out.get())) pipes.out.reset();
        }
        if (pipes.err.open() && (interrupted || polled[1].revents != 0)) {
            if (!err.readFrom(pipes.err.get())) pipes.err.reset();
        }
        if (pipes.report.open() && (interrupted || polled[3].revents != 0)) {
            watched.startFailure = readStartReport(pipes.report);
            if (!watched.startFailure.empty()) break;
        }
        if (!exited) {
            const pid_t waited = ::waitpid(pid, &watched.status, WNOHANG);
            // ECHILD: a caller that ignores SIGCHLD has the kernel reap its children, and the
            // program's ending can no longer be judged; it has ended all the same.
            watched.waitFailed = waited < 0 && errno == ECHILD;
            if (waited == pid || watched.waitFailed) {
                watched.exited = true;
                reaper.pid = 0;
                graceEnd = Clock::now() + options.grace;
            }
        }
    }
    return watched;
}

// What a program stopped by the time limit or the caller is reported as.
std::string stoppedText(const std::string& path, const char* stopped, const RunOptions& options) {
    std::string what = path + " " + stopped;
    if (std::string(stopped) == "timed out") {
        what += " after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(options.timeLimit).count()) +
                " s";
    }
    return what;
}

}  // namespace

RunOptions handlerRunOptions(std::chrono::seconds timeLimit) {
    RunOptions options;
    options.replaceEnvironment = true;
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    options.umask = 022;
    options.workingDirectory = "/";
    options.timeLimit = timeLimit;
    options.outputLimit = kHandlerOutputLimit;
    return options;
}

void setInterruptCheck(InterruptCheck check) { interruptCheck = check; }

std::string forkexec_get_output(const boost::filesystem::path& program,
                                const std::vector<std::string>& args) {
    return forkexec_get_output(program, args, RunOptions());
}

std::string forkexec_get_output(const boost::filesystem::path& program,
                                const std::vector<std::string>& args, const RunOptions& options) {
    const std::string path = program.string();
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp;
    if (options.replaceEnvironment) envp = pointers(options.environment);

    ChildPipes pipes;
    Reaper reaper{startProgram(path, argv, envp, options, pipes)};
    const pid_t pid = reaper.pid;
    std::string output, errorOutput;
    Capture out(&output, options.outputLimit), err(&errorOutput, options.outputLimit);
    Watched watched = watchProgram(reaper, pipes, out, err, options);

    if (pipes.report.open() && !watched.stopped)
        watched.startFailure = readStartReport(pipes.report);
    if (!watched.startFailure.empty()) {
        // Reported as a child whose exec failed reports it.
        if (!watched.exited) waitFor(pid, &watched.status);
        reaper.pid = 0;
        throw ExecFailed(path + " failed", true, 255, output, watched.startFailure);
    }
    // What the program left running in the background may keep the pipes; it is not waited for.
    pipes.out.reset();
    pipes.err.reset();
    out.finish();
    err.finish();
    if (options.outputCut) *options.outputCut = out.cut();

    if (watched.stopped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        waitFor(pid, &watched.status);
        reaper.pid = 0;
        throw ExecFailed(stoppedText(path, watched.stopped, options), false, 0, output,
                         errorOutput);
    }
    if (watched.waitFailed) throw ExecFailed("wait() failed", false, 0, output, errorOutput);
    const int status = watched.status;
    if (WIFSIGNALED(status)) throw ExecFailed(path + " crashed", false, 0, output, errorOutput);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw ExecFailed(path + " failed", true, WEXITSTATUS(status), output, errorOutput);
    return output;
}

}  // namespace run
}  // namespace velmora
