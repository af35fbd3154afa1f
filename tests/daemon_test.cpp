// The test build of qv-engine-kv as a real process, on its sandbox repository. The daemon is a
// grandchild of the command that starts it; this process makes itself a child subreaper so that
// it can reap the daemon and see its exit status.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "key/dates.h"
#include "key/file_ops.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;

const fs::path kSandbox = QV_SANDBOX;
const fs::path kRepository = kSandbox / "keys";
const fs::path kLockFile = kRepository / "lock" / ".qv-engine-kv.lock";
const fs::path kReported = kSandbox / "reported.log";
const fs::path kCalls = kSandbox / "calls.log";
const std::string kBuildId = "a8505acb364a";

// Polls `condition` for up to `seconds`; the tests never wait longer than that.
bool eventually(const std::function<bool()>& condition, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

pid_t lockHolder() {
    const int fd = ::open(kLockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock query = {};
    query.l_type = F_RDLCK;
    query.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_GETLK, &query) == 0;
    ::close(fd);
    return asked && query.l_type != F_UNLCK ? query.l_pid : 0;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> result;
    std::istringstream in(fileText(path));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool contains(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
}

// The exit status of a reaped child, or 128 + its signal.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    ::chown(root.c_str(), uid, gid);
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        ::chown(it->path().c_str(), uid, gid);
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
        const struct passwd* account = ::getpwnam("daemon");
        ASSERT_TRUE(account);
        stopAny();
        fs::remove_all(kSandbox);
        fs::create_directories(kRepository);
        for (const char* sub : {"keys", "backup", "lock", "restart"})
            fs::create_directory(kRepository / sub);
        testing::writeText(kRepository / "info", "qv-key-repository-1.0\n");
        for (const fs::path& log : {kReported, kCalls}) {
            testing::writeText(log, "");
            ::chmod(log.c_str(), 0666);
        }
        addHandler("recorder");
        chownTree(kRepository, account->pw_uid, account->pw_gid);
        uid_ = account->pw_uid;
        gid_ = account->pw_gid;
    }

    void TearDown() override { stopAny(); }

    void addHandler(const std::string& name) {
        const fs::path script = kRepository / "restart" / name;
        testing::writeText(script, "#!/bin/sh\necho \"$2 $4\" >>'" + kCalls.string() + "'\n");
        ::chmod(script.c_str(), 0755);
    }

    // Kills a daemon that holds the sandbox lock and reaps every child left.
    void stopAny() {
        if (const pid_t holder = lockHolder()) ::kill(holder, SIGKILL);
        eventually([] { return lockHolder() == 0; }, 10);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // Runs the daemon's start command (as `uid` when given) and returns its exit status.
    int launch(uid_t uid = 0, gid_t gid = 0) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(99);
            ::execl(QV_TEST_DAEMON, "qv-engine-kv", static_cast<char*>(nullptr));
            ::_exit(98);
        }
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        return statusOf(raw);
    }

    pid_t startDaemon() {
        EXPECT_EQ(0, launch());
        pid_t pid = 0;
        EXPECT_TRUE(eventually([&] { return (pid = lockHolder()) != 0; }));
        return pid;
    }

    // Reaps children until one other than `except` ends; its status, or -1 after the time-out.
    int nextExitStatus(pid_t except = 0) {
        int status = -1;
        eventually([&] {
            int raw = 0;
            for (pid_t pid; (pid = ::waitpid(-1, &raw, WNOHANG)) > 0;) {
                if (pid != except && statusOf(raw) != 0) {
                    status = statusOf(raw);
                    return true;
                }
            }
            return false;
        });
        return status;
    }

    int exitStatusOf(pid_t pid) {
        int raw = 0;
        bool reaped = eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
        return reaped ? statusOf(raw) : -1;
    }

    XmlRpcValue index() const {
        return xmlrpc_util::Parse(key::readFile((kRepository / "registry.xml").string()));
    }
    bool indexHas(const std::string& id) const {
        try {
            return index().structGetValue("active").structHasKey(id);
        } catch (...) {
            return false;
        }
    }
    void addKey(const std::string& name, const testing::XmlKeySpec& spec) {
        const fs::path file = kRepository / "keys" / name;
        testing::writeText(file, testing::xmlKeyText(spec));
        ::chown(file.c_str(), uid_, gid_);
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

std::string procLink(pid_t pid, const std::string& what) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/" + what;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

TEST_F(DaemonTest, FreshStartDetachesAndHoldsTheLock) {
    const pid_t pid = startDaemon();
    ASSERT_NE(0, pid);
    const std::string status = fileText("/proc/" + std::to_string(pid) + "/status");
    const std::string ids = std::to_string(uid_);
    EXPECT_NE(std::string::npos,
              status.find("\nUid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids + "\n"));
    EXPECT_NE(::getsid(0), ::getsid(pid));
    EXPECT_EQ("/", procLink(pid, "cwd"));
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ("/dev/null", procLink(pid, "fd/" + std::to_string(fd)));
    // It opened the repository and wrote its index.
    EXPECT_TRUE(eventually([&] { return fs::exists(kRepository / "registry.xml"); }));
}

TEST_F(DaemonTest, SecondStartDoesNotTakeOver) {
    const pid_t first = startDaemon();
    EXPECT_EQ(0, launch());
    EXPECT_EQ(1, nextExitStatus(first));
    EXPECT_EQ(first, lockHolder());
}

TEST_F(DaemonTest, ReReadsOnSignalAndStopsOnInterrupt) {
    const pid_t pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return fs::exists(kRepository / "registry.xml"); }));
    addKey("keyXXdropped", testing::keySpec("DROP.1"));
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return indexHas("DROP.1.0001"); }));

    ::kill(pid, SIGINT);
    EXPECT_EQ(0, exitStatusOf(pid));
    EXPECT_EQ(0, lockHolder());
}

TEST_F(DaemonTest, DueKeyIsRescheduledADayAhead) {
    testing::XmlKeySpec spec = testing::keySpec("DUE.1");
    spec.updateDate = "2020-01-01";
    addKey("keyXXdue0001", spec);
    startDaemon();
    ASSERT_TRUE(eventually([&] { return indexHas("DUE.1.0001"); }));
    // A panel tool rewrites the index through a rename, making the key due at once.
    XmlRpcValue rewritten = index();
    rewritten.structGetValue("active")
        .structGetValue("DUE.1.0001")
        .structSetValue("update_time", XmlRpcValue::makeString("instant"));
    const fs::path temporary = kSandbox / "registry.new";
    testing::writeText(temporary, xmlrpc_util::Serialize(rewritten));
    const key::DateTime before = key::get_current_time();
    fs::rename(temporary, kRepository / "registry.xml");

    EXPECT_TRUE(eventually([] { return contains(lines(kCalls), "reschedule DUE.1.0001"); }));
    key::DateTime due;
    EXPECT_TRUE(eventually([&] {
        try {
            due = xmlrpc_util::time_from_xmlrpc(index()
                                                    .structGetValue("active")
                                                    .structGetValue("DUE.1.0001")
                                                    .structGetValue("update_time"));
            return due != key::TIME_INSTANT;
        } catch (...) {
            return false;
        }
    }));
    EXPECT_GE(due, before + boost::posix_time::hours(24));
    EXPECT_LE(due, key::get_current_time() + boost::posix_time::hours(24));
}

TEST_F(DaemonTest, FaultRestartsTheSameProcessWithItsMessage) {
    const pid_t pid = startDaemon();
    ASSERT_TRUE(eventually([&] { return fs::exists(kRepository / "registry.xml"); }));
    ::kill(pid, SIGSEGV);
    const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
    const std::string prefix = "KV_MESSAGE='" + kBuildId + " S11 ";
    ASSERT_TRUE(
        eventually([&] { return fileText(environ).compare(0, prefix.size(), prefix) == 0; }));
    const std::string entry = fileText(environ);
    EXPECT_EQ(1, std::count(entry.begin(), entry.end(), '\0'));  // exactly one variable
    EXPECT_EQ(std::string("'\0", 2), entry.substr(entry.size() - 2));
    EXPECT_EQ(pid, lockHolder());
    // Nothing but the standard descriptors and the lock passed through the exec.
    std::vector<std::string> fds;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd"), end; it != end; ++it)
        fds.push_back(procLink(pid, "fd/" + it->path().filename().string()));
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ((std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null", kLockFile.string()}),
              fds);
    // The restarted image reported the inherited message and works again after its delay.
    EXPECT_TRUE(eventually([&] {
        const auto reported = lines(kReported);
        return !reported.empty() &&
               reported.front().compare(0, prefix.size() - 11, prefix.substr(11)) == 0;
    }));
    addKey("keyXXafter01", testing::keySpec("AFTER.1"));
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return indexHas("AFTER.1.0001"); }, 30));
    EXPECT_EQ(pid, lockHolder());
}

TEST_F(DaemonTest, BrokenInfoRestartsWithTheMessage) {
    testing::writeText(kRepository / "info", "broken\n");
    const pid_t pid = startDaemon();
    EXPECT_TRUE(eventually([] {
        return contains(lines(kReported),
                        "'" + kBuildId + " std::exception: Invalid repository: improper info'");
    }));
    EXPECT_EQ(pid, lockHolder());
}

TEST_F(DaemonTest, UnprivilegedStartByAnotherUserIsRefused) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_EQ(0, launch(nobody->pw_uid, nobody->pw_gid));
    EXPECT_EQ(2, nextExitStatus());
    EXPECT_TRUE(eventually(
        [] { return contains(lines(kReported), "Exception in initialize: Invalid credentials"); }));
    EXPECT_EQ(0, lockHolder());
}

}  // namespace
}  // namespace velmora
