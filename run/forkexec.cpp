#include "run/forkexec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace velmora {
namespace run {

namespace {

[[noreturn]] void system_error(const std::string& what, int errnum) {
    throw std::runtime_error(what + "\nSystem error: " + strerror(errnum));
}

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

// Appends everything that can be read now; false at end of file.
bool readToString(int fd, std::string& out) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN) {
            return true;
        } else if (errno != EINTR) {
            system_error("readToString() failed", errno);
        }
    }
}

// Owns the spawn settings of one run.
struct SpawnSettings {
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The caller's environment with the additions set over it.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& additions) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (additions.count(variable.substr(0, variable.find('='))) == 0)
            result.push_back(variable);
    }
    for (const auto& addition : additions) result.push_back(addition.first + "=" + addition.second);
    return result;
}

// Starts the program: standard input on /dev/null, the pipes' write ends on 1 and 2, every other
// descriptor closed, an empty signal mask and every signal at its default disposition (the
// service blocks nearly every signal, and a handler must still be stoppable). posix_spawn,
// not fork: its cost does not grow with the caller's memory. Returns 0, or the error number of
// a program that could not be started.
int spawnProgram(pid_t* pid, int outWrite, int errWrite, const std::string& path,
                 char* const argv[], const std::map<std::string, std::string>& environment) {
    SpawnSettings settings;
    posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, outWrite, 1);
    posix_spawn_file_actions_adddup2(&settings.actions, errWrite, 2);
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    if (environment.empty())
        return posix_spawn(pid, path.c_str(), &settings.actions, &settings.attributes, argv,
                           environ);
    const std::vector<std::string> variables = environmentWith(environment);
    std::vector<char*> envp;
    for (const std::string& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    return posix_spawn(pid, path.c_str(), &settings.actions, &settings.attributes, argv,
                       envp.data());
}

void forkExecvGetOutErrSuidEnv(std::string& output, std::string& errorOutput,
                               const std::string& path, char* const argv[],
                               const std::map<std::string, std::string>& environment) {
    Fd outRead, outWrite, errRead, errWrite;
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);
    setNonBlocking(outRead.get());
    setNonBlocking(errRead.get());

    pid_t pid = 0;
    const int spawnError =
        spawnProgram(&pid, outWrite.get(), errWrite.get(), path, argv, environment);
    if (spawnError != 0) {
        // Reported as a child whose exec failed reports it.
        if (spawnError == ENOMEM || spawnError == EAGAIN)
            system_error("forkExecvPipes: fork() failed", spawnError);
        errorOutput += std::string("execv() failed: ") + strerror(spawnError) + "\n";
        throw ExecFailed(path + " failed", true, 255, output, errorOutput);
    }

    outWrite.reset();
    errWrite.reset();
    // The child is reaped on every path, also when reading fails: closing the read ends first
    // makes a child that is still writing end.
    struct Reaper {
        pid_t pid;
        Fd* ends[2];
        ~Reaper() {
            if (pid <= 0) return;
            for (Fd* end : ends) end->reset();
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    } reaper{pid, {&outRead, &errRead}};

    while (outRead.open() || errRead.open()) {
        // poll rather than select: descriptor numbers above FD_SETSIZE are valid here.
        struct pollfd polled[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        const int ready = ::poll(polled, 2, -1);
        if (ready < 0 && errno != EINTR) system_error("forkExecvGetOutErr: select() failed", errno);
        const bool interrupted = ready < 0;
        if (outRead.open() && (interrupted || polled[0].revents != 0)) {
            if (!readToString(outRead.get(), output)) outRead.reset();
        }
        if (errRead.open() && (interrupted || polled[1].revents != 0)) {
            if (!readToString(errRead.get(), errorOutput)) errRead.reset();
        }
    }

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    reaper.pid = 0;
    if (waited <= 0) throw ExecFailed("wait() failed", false, 0, output, errorOutput);
    if (WIFSIGNALED(status)) throw ExecFailed(path + " crashed", false, 0, output, errorOutput);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw ExecFailed(path + " failed", true, WEXITSTATUS(status), output, errorOutput);
}

}  // namespace

std::string forkexec_get_output(const boost::filesystem::path& program,
                                const std::vector<std::string>& args) {
    static const std::map<std::string, std::string> emptyenv;
    std::unique_ptr<char*[]> argv(new char*[args.size() + 1]);
    for (std::size_t i = 0; i < args.size(); ++i) argv[i] = const_cast<char*>(args[i].c_str());
    argv[args.size()] = nullptr;
    std::string output, errorOutput;
    forkExecvGetOutErrSuidEnv(output, errorOutput, program.string(), argv.get(), emptyenv);
    return output;
}

}  // namespace run
}  // namespace velmora
