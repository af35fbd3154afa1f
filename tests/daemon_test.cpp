// The test build of qv-engine-kv as a real process, on its sandbox repository.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "key/dates.h"
#include "key/file_stamp.h"
#include "key/index_file.h"
#include "tests/daemon_sandbox.h"
#include "tests/test_util.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using testing::DaemonSandbox;
using testing::eventually;
using testing::waitingInItsLoop;

const std::string kBuildId = "a8505acb364a";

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

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

std::string procLink(pid_t pid, const std::string& what) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/" + what;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

class DaemonTest : public ::testing::Test {
  protected:
    DaemonTest() : calls_(DaemonSandbox::root() / "calls.log") {
        testing::writeText(calls_, "");
        ::chmod(calls_.c_str(), 0666);
        sandbox.addHandler("recorder", "echo \"$2 $4\" >>'" + calls_.string() + "'");
    }

    // Reaps children until one other than `except` ends with a non-zero status; that status,
    // or -1 after the time-out.
    int nextFailureStatus(pid_t except = 0) {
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
        const bool reaped = eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
        return reaped ? statusOf(raw) : -1;
    }

    bool indexHas(const std::string& id) const {
        try {
            return sandbox.index().structGetValue("active").structHasKey(id);
        } catch (...) {
            return false;
        }
    }
    bool indexWritten() const { return fs::exists(DaemonSandbox::repository() / "registry.xml"); }

    // A panel tool rewrites the index through a rename, making the key due at once.
    void makeDueNow(const std::string& id) const {
        XmlRpcValue rewritten = sandbox.index();
        rewritten.structGetValue("active").structGetValue(id).structSetValue(
            "update_time", XmlRpcValue::makeString("instant"));
        const fs::path temporary =
            sandbox.writeOwned("registry.new", xmlrpc_util::Serialize(rewritten));
        fs::rename(temporary, DaemonSandbox::repository() / "registry.xml");
    }

    DaemonSandbox sandbox;
    fs::path calls_;
};

TEST_F(DaemonTest, FreshStartDetachesAndHoldsTheLock) {
    EXPECT_EQ(0, DaemonSandbox::launch());
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = DaemonSandbox::holder()) != 0; }));
    const std::string status = fileText("/proc/" + std::to_string(pid) + "/status");
    const std::string id = std::to_string(sandbox.uid());
    EXPECT_NE(std::string::npos,
              status.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"));
    EXPECT_NE(::getsid(0), ::getsid(pid));
    EXPECT_EQ("/", procLink(pid, "cwd"));
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ("/dev/null", procLink(pid, "fd/" + std::to_string(fd)));
    EXPECT_TRUE(eventually([&] { return indexWritten(); }));
}

// A second start is no failure (exit 0, as LSB has it), and says which process runs.
TEST_F(DaemonTest, SecondStartDoesNotTakeOver) {
    const pid_t first = DaemonSandbox::start();
    ASSERT_NE(0, first);
    std::string errors;
    EXPECT_EQ(0, DaemonSandbox::launch(0, 0, &errors));
    EXPECT_EQ("qv-engine-kv: already running as pid " + std::to_string(first) + "\n", errors);
    EXPECT_EQ(1, nextFailureStatus(first));  // the second daemon itself, as the design has it
    EXPECT_EQ(first, DaemonSandbox::holder());
}

TEST_F(DaemonTest, ReReadsOnSignalAndStopsOnInterrupt) {
    const pid_t pid = DaemonSandbox::start();
    ASSERT_TRUE(eventually([&] { return indexWritten(); }));
    sandbox.addKey("keyXXdropped", testing::keySpec("DROP.1"));
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return indexHas("DROP.1.0001"); }));

    ::kill(pid, SIGINT);
    EXPECT_EQ(0, exitStatusOf(pid));
    EXPECT_EQ(0, DaemonSandbox::holder());
}

// A re-read for a changed index opens no document whose file is unchanged since the service
// read it; a re-read the operator asks for reads every one in full.
TEST_F(DaemonTest, OnlyARequestedReReadOpensUnchangedDocuments) {
    for (const char* number : {"OPN.1", "OPN.2", "OPN.3"})
        sandbox.addKey(std::string("keyXX") + number, testing::keySpec(number));
    // Until the documents have settled: the service then trusts their stamps.
    ::sleep(key::kStampSettleSeconds + 1);
    const pid_t pid = DaemonSandbox::start();
    ASSERT_TRUE(eventually([&] { return indexWritten() && indexHas("OPN.3.0001"); }));
    const auto settledAfter = [&](std::size_t count) {
        return eventually(
            [&] { return DaemonSandbox::rereads() > count && waitingInItsLoop(pid); });
    };
    ASSERT_TRUE(settledAfter(0));  // the re-read of its own first index write
    const testing::OpenWatch watch(DaemonSandbox::repository() / "keys");

    // Another writer replaces the index with the same text.
    std::size_t before = DaemonSandbox::rereads();
    fs::rename(sandbox.writeOwned("registry.other",
                                  fileText(DaemonSandbox::repository() / "registry.xml")),
               DaemonSandbox::repository() / "registry.xml");
    ASSERT_TRUE(settledAfter(before));
    EXPECT_EQ(std::set<std::string>{}, watch.opened());

    before = DaemonSandbox::rereads();
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(settledAfter(before));
    EXPECT_EQ((std::set<std::string>{"keyXXOPN.1", "keyXXOPN.2", "keyXXOPN.3"}), watch.opened());

    ::kill(pid, SIGINT);
    EXPECT_EQ(0, exitStatusOf(pid));
}

TEST_F(DaemonTest, ADueKeyWithoutAKeyServerIsRescheduledADayAhead) {
    testing::XmlKeySpec fields = testing::keySpec("DUE.1");
    fields.updateDate = "2020-01-01";
    sandbox.addKey("keyXXdue0001", fields);
    DaemonSandbox::start();
    ASSERT_TRUE(eventually([&] { return indexHas("DUE.1.0001"); }));
    const key::DateTime before = key::get_current_time();
    makeDueNow("DUE.1.0001");

    EXPECT_TRUE(eventually([&] { return contains(lines(calls_), "reschedule DUE.1.0001"); }));
    key::DateTime due;
    EXPECT_TRUE(eventually([&] {
        try {
            due = xmlrpc_util::time_from_xmlrpc(sandbox.index()
                                                    .structGetValue("active")
                                                    .structGetValue("DUE.1.0001")
                                                    .structGetValue("update_time"));
            return due != key::TIME_INSTANT;
        } catch (...) {
            return false;
        }
    }));
    EXPECT_GE(due, before + boost::posix_time::hours(24));
    EXPECT_LE(due, key::get_current_time() + boost::posix_time::hours(25));
    // It names no key server, so nobody is asked, and the log says so.
    EXPECT_TRUE(eventually([&] {
        return contains(
            lines(DaemonSandbox::reported()),
            "<6>Key DUE.1.0001 names no key server; next due at " + key::handlerTimeText(due));
    }));
}

// Nobody reads the service's memory (update tickets): no core file, no ptrace by the account's
// other processes, and /proc shows its files as root's.
bool notDumpable(pid_t pid) {
    struct stat st;
    return ::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st) == 0 &&
           st.st_uid == 0;
}

TEST_F(DaemonTest, AStopEndsAHandlerThatNeverEnds) {
    const fs::path started = DaemonSandbox::root() / "hanging.pid";
    testing::writeText(started, "");
    ::chmod(started.c_str(), 0666);
    sandbox.addHandler("hangs", "[ \"$2\" = reschedule ] && { echo $$ >'" + started.string() +
                                    "'; exec sleep 1000; }");
    testing::XmlKeySpec fields = testing::keySpec("HANG.1");
    sandbox.addKey("keyXXhang0001", fields);
    const pid_t pid = DaemonSandbox::start();
    ASSERT_TRUE(eventually([&] { return indexHas("HANG.1.0001"); }));
    EXPECT_TRUE(notDumpable(pid));
    makeDueNow("HANG.1.0001");
    ASSERT_TRUE(eventually([&] { return !fileText(started).empty(); }));
    const pid_t handler = std::stoi(fileText(started));
    ::kill(pid, SIGINT);
    EXPECT_EQ(0, exitStatusOf(pid));
    EXPECT_TRUE(eventually([&] { return ::kill(handler, 0) != 0; }));
}

TEST_F(DaemonTest, FaultRestartsTheSameProcessWithItsMessage) {
    const pid_t pid = DaemonSandbox::start();
    ASSERT_TRUE(eventually([&] { return indexWritten() && waitingInItsLoop(pid); }));
    ::kill(pid, SIGSEGV);
    const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
    const std::string message = "'" + kBuildId + " S11 ";
    // In words, then the handed-over report (its line breaks escaped).
    const std::regex reportedLine(
        "<3>Restarted after a fault: SIGSEGV; resuming at "
        "[0-9]{2}:[0-9]{2} UTC; details: '" +
        kBuildId + " S11 0x[0-9a-f]+( 0x[0-9a-f]+)+\\\\x0a.*'");
    const std::string entry = "KV_MESSAGE=" + message;
    ASSERT_TRUE(eventually([&] { return fileText(environ).compare(0, entry.size(), entry) == 0; }));
    const std::string environment = fileText(environ);
    EXPECT_EQ(1, std::count(environment.begin(), environment.end(), '\0'));  // one variable
    EXPECT_EQ(std::string("'\0", 2), environment.substr(environment.size() - 2));
    EXPECT_EQ(pid, DaemonSandbox::holder());
    // The restarted image reported the inherited message.
    EXPECT_TRUE(eventually([&] {
        for (const std::string& line : lines(DaemonSandbox::reported())) {
            if (std::regex_match(line, reportedLine)) return true;
        }
        return false;
    }));
    // Nothing but the standard descriptors and the lock passed through the exec; the system
    // log's socket and the two ends of the wake-up pipe are the new image's own.
    std::vector<std::string> fds, pipes;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd"), end; it != end; ++it) {
        const std::string target = procLink(pid, "fd/" + it->path().filename().string());
        if (target.compare(0, 5, "pipe:") == 0) {
            pipes.push_back(target);
        } else if (target.compare(0, 7, "socket:") != 0) {
            fds.push_back(target);
        }
    }
    ASSERT_EQ(2u, pipes.size());
    EXPECT_EQ(pipes[0], pipes[1]);
    std::vector<std::string> expected{"/dev/null", "/dev/null", "/dev/null",
                                      DaemonSandbox::lockFile().string()};
    std::sort(expected.begin(), expected.end());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(expected, fds);
    EXPECT_TRUE(eventually([&] { return notDumpable(pid); }));
    // After its delay it works again.
    sandbox.addKey("keyXXafter01", testing::keySpec("AFTER.1"));
    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return indexHas("AFTER.1.0001"); }, 30));
    EXPECT_EQ(pid, DaemonSandbox::holder());
}

// The image after a fault takes over the start time and the counts of the status file only
// when the file could be the service's own: the account's, within the bounds, with times that
// are times. Whatever else stands there is a fresh start.
TEST_F(DaemonTest, ARestartBelievesOnlyAStatusFileThatCouldBeItsOwn) {
    const pid_t pid = DaemonSandbox::start();
    const fs::path file = DaemonSandbox::root() / "run" / "status.json";
    const std::string self = "{\"pid\":" + std::to_string(pid);
    const auto restartsAfterAFault = [&](const std::string& planted, bool theAccounts) {
        EXPECT_TRUE(eventually([&] { return indexWritten() && waitingInItsLoop(pid); }, 30));
        fs::remove(file);
        testing::writeText(file, planted);
        if (theAccounts) {
            EXPECT_EQ(0, ::chown(file.c_str(), sandbox.uid(), sandbox.gid()));
        }
        ::kill(pid, SIGSEGV);
        std::string restarts;
        eventually([&] {
            const std::string text = fileText(file);
            std::smatch found;
            if (text.compare(0, self.size(), self) != 0 ||
                !std::regex_search(text, found,
                                   std::regex("\"state\":\"waiting\".*"
                                              "\"restarts\":([0-9]+)")))
                return false;
            restarts = found[1];
            return true;
        });
        EXPECT_EQ(pid, DaemonSandbox::holder());
        return restarts;
    };
    // Another account's file, claiming 41 restarts: not the service's.
    EXPECT_EQ("1", restartsAfterAFault(self + ",\"restarts\":41}\n", false));
    // The account's, nested beyond the bounds: refused before the parser sees it.
    EXPECT_EQ("1", restartsAfterAFault(self + ",\"restarts\":41,\"x\":" + std::string(64, '[') +
                                           std::string(64, ']') + "}\n",
                                       true));
    // The account's, with a start time no clock shows: the counts are believed, the time not.
    EXPECT_EQ("6", restartsAfterAFault(
                       self + ",\"started\":\"9999-12-31T99:59:59Z\",\"restarts\":5}\n", true));
    EXPECT_EQ(std::string::npos, fileText(file).find("9999"));
}

TEST_F(DaemonTest, BrokenInfoRestartsWithTheMessage) {
    sandbox.writeOwned("info", "broken\n");
    std::string errors;
    EXPECT_EQ(1, DaemonSandbox::launch(0, 0, &errors));
    EXPECT_EQ("qv-engine-kv: cannot open the repository " + DaemonSandbox::repository().string() +
                  ": Invalid repository: improper info (the service retries after 3 s)\n",
              errors);
    // It goes on as it does after any unhandled error: it restarts and tries again.
    const pid_t pid = DaemonSandbox::holder();
    EXPECT_NE(0, pid);
    const std::regex reported(
        "<3>Restarted after a fault: Invalid repository: improper info; "
        "resuming at [0-9]{2}:[0-9]{2} UTC; details: '" +
        kBuildId + " std::exception: Invalid repository: improper info'");
    EXPECT_TRUE(eventually([&] {
        for (const std::string& line : lines(DaemonSandbox::reported())) {
            if (std::regex_match(line, reported)) return true;
        }
        return false;
    }));
    EXPECT_EQ(pid, DaemonSandbox::holder());
}

TEST_F(DaemonTest, AFifoInPlaceOfTheLockFailsTheStartAtOnce) {
    fs::remove(DaemonSandbox::lockFile());
    ASSERT_EQ(0, ::mkfifo(DaemonSandbox::lockFile().c_str(), 0660));
    ASSERT_EQ(0, ::chown(DaemonSandbox::lockFile().c_str(), sandbox.uid(), sandbox.gid()));
    std::string errors;
    EXPECT_EQ(1, DaemonSandbox::launch(0, 0, &errors));
    EXPECT_EQ("qv-engine-kv: Not a regular file: " + DaemonSandbox::lockFile().string() + "\n",
              errors);
    EXPECT_EQ(2, nextFailureStatus());
    EXPECT_TRUE(eventually([] {
        return contains(lines(DaemonSandbox::reported()),
                        "<3>Exception in initialize: Not a regular file: " +
                            DaemonSandbox::lockFile().string());
    }));
    fs::remove(DaemonSandbox::lockFile());
}

TEST_F(DaemonTest, UnprivilegedStartByAnotherUserIsRefused) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    std::string errors;
    EXPECT_EQ(1, DaemonSandbox::launch(nobody->pw_uid, nobody->pw_gid, &errors));
    EXPECT_EQ("qv-engine-kv: must be started by root or by the account daemon (group nogroup)\n",
              errors);
    EXPECT_EQ(2, nextFailureStatus());
    EXPECT_TRUE(eventually([] {
        return contains(lines(DaemonSandbox::reported()),
                        "<3>Exception in initialize: Invalid credentials");
    }));
    EXPECT_EQ(0, DaemonSandbox::holder());
}

}  // namespace
}  // namespace velmora
