// The sandbox daemon's directories and process: started as the test's account, stopped, and
// given handlers, keys and files owned as the service would own them.
#include "tests/daemon_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "key/file_ops.h"
#include "key/lock_file.h"
#include "tests/test_util.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace testing {

namespace fs = boost::filesystem;

// Gives tests a real daemon process on a repository laid out afresh by each sandbox object. The
// lock file ties the parts together: start() launches the daemon and polls holder() until the lock
// names a process, and stopAny() finds the process to kill in the same way. Tests see the daemon's
// work through the files it leaves, such as the index and the reported log, and poll for them.
bool eventually(const std::function<bool()>& condition, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return condition();
}

bool waitingInItsLoop(pid_t pid) {
    std::string wchan;
    try {
        wchan = readText("/proc/" + std::to_string(pid) + "/wchan");
    } catch (const std::exception&) {
        return false;  // gone
    }
    // The kernel's name for the function the process sleeps in. The first is matched by its 21
    // leading characters, so a longer symbol beginning with them passes too; the second must match
    // whole.
    return wchan.compare(0, 21, "poll_schedule_timeout") == 0 || wchan == "do_select";
}

std::size_t DaemonSandbox::rereads() {
    std::ifstream in(reported().c_str());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find("Re-read the repository") != std::string::npos;
    return count;
}

const fs::path& DaemonSandbox::root() {
    static const fs::path path = QV_SANDBOX;
    return path;
}

DaemonSandbox::DaemonSandbox() {
    // The daemon is a grandchild of its start command: as a subreaper this process reaps it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const struct passwd* account = ::getpwnam("daemon");
    if (!account) throw std::runtime_error("no account 'daemon' on this machine");
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    // Goes before the tree is removed: holder() finds a running daemon through the lock file
    // inside it.
    stopAny();
    fs::remove_all(root());
    fs::create_directories(repository());
    for (const char* sub : {"keys", "backup", "lock", "restart"})
        fs::create_directory(repository() / sub);
    writeText(repository() / "info", "qv-key-repository-1.0\n");
    writeText(reported(), "");
    ::chmod(reported().c_str(), 0666);
    ::chown(repository().c_str(), uid_, gid_);
    // Runs after everything is created, since files made by the test belong to its own account.
    for (fs::recursive_directory_iterator it(repository()), end; it != end; ++it)
        ::chown(it->path().c_str(), uid_, gid_);
}

DaemonSandbox::~DaemonSandbox() { stopAny(); }

pid_t DaemonSandbox::holder() { return key::lockHolderPid(lockFile().string()); }

void DaemonSandbox::stopAny() {
    if (const pid_t pid = holder()) {
        ::kill(pid, SIGKILL);
        // Its lock goes before its exit status is there to reap: reaped here, it is not taken
        // for the next test's daemon.
        eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 10);
    }
    eventually([] { return holder() == 0; }, 10);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

int DaemonSandbox::launch(uid_t uid, gid_t gid, std::string* errors) {
    int stderrPipe[2];
    // Close-on-exec drops both pipe ends in the daemon's image; only descriptor 2, a dup2 copy
    // without that flag, still leads to the pipe.
    if (::pipe2(stderrPipe, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(stderrPipe[1], 2);
        // Groups and gid go first, as after setuid the process may no longer change them. Uid 0
        // means no change of account.
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(99);
        ::execl(QV_TEST_DAEMON, "qv-engine-kv", static_cast<char*>(nullptr));
        ::_exit(98);
    }
    ::close(stderrPipe[1]);
    // The launcher waits for the daemon's word; the daemon itself keeps no copy of the pipe.
    std::string text;
    char buffer[4096];
    // Drained to its end before waitpid, so a child with much to say can't block on a full pipe.
    // An interrupted read is repeated.
    for (ssize_t n; (n = ::read(stderrPipe[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno != EINTR) break;
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(stderrPipe[0]);
    if (errors) *errors = text;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // A death by signal is given as a shell gives it: SIGKILL, 9, becomes 137.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

pid_t DaemonSandbox::start() {
    if (launch() != 0) return 0;
    pid_t pid = 0;
    eventually([&] { return (pid = holder()) != 0; });
    return pid;
}

void DaemonSandbox::addHandler(const std::string& name, const std::string& body) const {
    const fs::path script = repository() / "restart" / name;
    writeText(script, "#!/bin/sh\n" + body + "\nexit 0\n");
    ::chmod(script.c_str(), 0755);
}

void DaemonSandbox::addKey(const std::string& name, const XmlKeySpec& fields) const {
    writeOwned("keys/" + name, xmlKeyText(fields));
}

fs::path DaemonSandbox::writeOwned(const std::string& name, const std::string& text) const {
    const fs::path file = repository() / name;
    writeText(file, text);
    ::chown(file.c_str(), uid_, gid_);
    return file;
}

XmlRpcValue DaemonSandbox::index() const {
    return xmlrpc_util::Parse(key::readFile((repository() / "registry.xml").string()));
}

}  // namespace testing
}  // namespace velmora
