// The test build of qv-engine-kv as an operator runs it: its options, its log lines, its
// signals, its status file, and the tool's status and metrics commands against it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>

#include "ops/json_writer.h"
#include "run/exec_failed.h"
#include "run/forkexec.h"
#include "tests/daemon_sandbox.h"
#include "tests/test_util.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using testing::DaemonSandbox;
using testing::eventually;
using testing::waitingInItsLoop;

const std::string kVersion = QV_VERSION;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool has(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
}

std::vector<std::string> reported() { return lines(testing::readText(DaemonSandbox::reported())); }

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

int exitStatusOf(pid_t pid) {
    int raw = 0;
    const bool reaped = eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
    return reaped ? statusOf(raw) : -1;
}

struct Output {
    int status;
    std::string out, err;
};

// Runs a program of the build with `args`; its exit status and outputs.
Output runProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        return {0, run::forkexec_get_output(program, argv), ""};
    } catch (const run::ExecFailed& e) {
        return {e.hasExitCode ? e.exitCode : -1, e.output, e.errorOutput};
    }
}

Output keyctl(const std::vector<std::string>& args) { return runProgram(QV_TEST_KEYCTL, args); }

// The tool run by another account: its exit status and standard output.
Output keyctlAs(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return {-1, "", ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        std::vector<std::string> all = {QV_TEST_KEYCTL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(98);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return {statusOf(raw), text, ""};
}

boost::property_tree::ptree statusFile() {
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_json((DaemonSandbox::root() / "run" / "status.json").string(),
                                        tree);
    } catch (const std::exception&) {
    }
    return tree;
}

std::string state() { return statusFile().get<std::string>("state", ""); }

// Whether the Prometheus client library's parser reads `text`; its complaint otherwise.
std::string prometheusComplaint(const std::string& text) {
    const testing::TempDir temp;
    testing::writeText(temp / "metrics", text);
    const Output parsed = runProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys\nfrom prometheus_client.parser import text_string_to_metric_families\n"
         "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
         "    list(family.samples)\n",
         (temp / "metrics").string()});
    return parsed.status == 0 ? std::string() : parsed.err;
}

class DaemonOperationsTest : public ::testing::Test {
  protected:
    DaemonOperationsTest() {
        // A key due since long ago, with no key server: the service reschedules it at once.
        testing::XmlKeySpec due = testing::keySpec("DUE.1");
        due.updateDate = "2020-01-01";
        due.extra = "  <expiration-date type=\"date\">2031-05-07</expiration-date>\n";
        sandbox.addKey("keyXXdue0001", due);
    }

    DaemonSandbox sandbox;
};

TEST_F(DaemonOperationsTest, OptionsAreAnsweredWithoutStartingAService) {
    const Output version = runProgram(QV_TEST_DAEMON, {"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("qv-engine-kv " + kVersion + "\n", version.out);
    const Output help = runProgram(QV_TEST_DAEMON, {"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("Usage: qv-engine-kv [--foreground]\n"));
    const Output wrong = runProgram(QV_TEST_DAEMON, {"--daemon"});
    EXPECT_EQ(2, wrong.status);
    EXPECT_EQ("qv-engine-kv: unknown argument '--daemon'\nTry 'qv-engine-kv --help'.\n", wrong.err);
    EXPECT_EQ(0, DaemonSandbox::holder());
}

TEST_F(DaemonOperationsTest, LogsItsLifeWithPrioritiesAndAnswersHangupAndTerm) {
    const fs::path handler = DaemonSandbox::repository() / "restart" / "broken";
    sandbox.addHandler("broken", "echo \"boom $2\" >&2; echo second >&2; exit 3");
    const pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    const std::string id = std::to_string(pid);
    EXPECT_TRUE(has(reported(), "<6>qv-engine-kv " + kVersion + " started (pid " + id +
                                    ", repository " + DaemonSandbox::repository().string() +
                                    ", 1 key)"));
    EXPECT_TRUE(eventually([&] {
        return has(reported(), "<4>Handler " + handler.string() +
                                   " failed on reschedule: exit status 3: boom reschedule");
    }));

    // Its own index write (the reschedule) comes back as a change, logged for debugging only.
    EXPECT_TRUE(eventually([&] {
        return has(reported(),
                   "<7>Saw a change of " + (DaemonSandbox::repository() / "registry.xml").string());
    }));
    EXPECT_TRUE(eventually([&] { return has(reported(), "<7>Re-read the repository: 1 key"); }));

    sandbox.addKey("keyXXnew0001", testing::keySpec("NEW.1", "vexa-unix"));
    ASSERT_EQ(0, ::kill(pid, SIGHUP));
    EXPECT_TRUE(eventually([&] {
        return has(reported(), "<6>Re-read the repository on request: 2 keys; added NEW.1.0001");
    }));

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    EXPECT_EQ(0, exitStatusOf(pid));
    EXPECT_TRUE(has(reported(), "<6>qv-engine-kv " + kVersion + " stopped (pid " + id + ")"));
    EXPECT_EQ("stopped", state());
}

TEST_F(DaemonOperationsTest, StatusFileAndServiceStatusFollowTheService) {
    const Output before = keyctl({"service", "status"});
    EXPECT_EQ(3, before.status);
    EXPECT_EQ("qv-engine-kv is not running\n", before.out);

    const pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    // Written once its first pass is done: the due key was rescheduled.
    ASSERT_TRUE(eventually([] {
        const auto tree = statusFile();
        const auto updates = tree.get_child_optional("key_updates");
        return updates && !updates->empty();
    }));
    const auto tree = statusFile();
    EXPECT_EQ(pid, tree.get<pid_t>("pid"));
    EXPECT_EQ("running", tree.get<std::string>("state"));
    EXPECT_EQ(0, tree.get<int>("restarts"));
    EXPECT_EQ(1, tree.get<int>("keys"));
    EXPECT_EQ("DUE.1.0001", tree.get<std::string>("next_due.id"));
    struct stat st;
    ASSERT_EQ(0, ::stat((DaemonSandbox::root() / "run" / "status.json").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    const Output running = keyctl({"service", "status"});
    EXPECT_EQ(0, running.status) << running.err;
    const auto shown = lines(running.out);
    ASSERT_LE(4u, shown.size()) << running.out;
    EXPECT_EQ("qv-engine-kv is running (pid " + std::to_string(pid) + ")", shown[0]);
    EXPECT_EQ("state: running", shown[1]);
    EXPECT_TRUE(has(shown, "restarts: 0"));
    EXPECT_TRUE(has(shown, "keys: 1"));
    EXPECT_TRUE(has(shown, "handler failures: 0"));
    // The account, which cannot see the program of its non-dumpable service, sees it running.
    const Output asAccount = keyctlAs(sandbox.uid(), sandbox.gid(), {"service", "status"});
    EXPECT_EQ(0, asAccount.status);
    EXPECT_EQ(running.out, asAccount.out);
    // An account outside the data group cannot tell: it is told so, with status 4, whether the
    // repository (as on an installed system), the service's lock or its status file is closed
    // to it.
    const struct passwd* outsider = ::getpwnam("nobody");
    const struct group* otherGroup = ::getgrnam("sys");
    ASSERT_TRUE(outsider && otherGroup);
    const std::string onlyMembers =
        ": Permission denied (only root and the members of nogroup can see the service's status)";
    const fs::path lockFile = DaemonSandbox::lockFile();
    const struct {
        fs::path opened;  // opened to others for the case
        std::string shown;
    } closed[] = {
        {"", "qv-engine-kv: status unknown: Cannot open: " + DaemonSandbox::repository().string() +
                 onlyMembers},
        {DaemonSandbox::repository(),
         "qv-engine-kv: status unknown: Cannot open: " + lockFile.string() + onlyMembers},
        {lockFile, "qv-engine-kv is running (pid " + std::to_string(pid) +
                       ")\nstatus unknown: cannot read the status file " +
                       (DaemonSandbox::root() / "run" / "status.json").string() + onlyMembers},
    };
    const fs::perms repositoryMode = fs::status(DaemonSandbox::repository()).permissions();
    const fs::perms lockMode = fs::status(lockFile).permissions();
    fs::permissions(DaemonSandbox::repository(), fs::perms(0770));
    for (const auto& c : closed) {
        if (!c.opened.empty())
            fs::permissions(c.opened, fs::add_perms | fs::others_read | fs::others_exe);
        const Output shown = keyctlAs(outsider->pw_uid, otherGroup->gr_gid, {"service", "status"});
        EXPECT_EQ(4, shown.status) << c.shown;
        EXPECT_EQ(c.shown + "\n", shown.out);
    }
    fs::permissions(DaemonSandbox::repository(), repositoryMode);
    fs::permissions(lockFile, lockMode);
    const Output json = keyctl({"service", "status", "--json"});
    EXPECT_EQ(0u,
              json.out.find("{\"running\":true,\"pid\":" + std::to_string(pid) +
                            ",\"problem\":null,\"status\":{\"pid\":" + std::to_string(pid) + ","))
        << json.out;

    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
    EXPECT_EQ(3, keyctl({"service", "status"}).status);
}

// The status file lies in the service account's directory: root's "service status" reads it
// as it reads the index, so a FIFO, a link to a device, another owner's file or an endless file
// in its place neither hangs it nor is believed, and the answer is "unknown" (4).
TEST_F(DaemonOperationsTest, AStatusFileTheAccountReplacedIsNotBelieved) {
    const pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    ASSERT_TRUE(eventually([] { return !statusFile().empty(); }));
    // Held still, so that it writes no status of its own meanwhile; it still holds its lock.
    ASSERT_EQ(0, ::kill(pid, SIGSTOP));
    const fs::path file = DaemonSandbox::root() / "run" / "status.json";
    const fs::path aside = DaemonSandbox::root() / "run" / "status.aside";
    fs::rename(file, aside);
    const std::string notRegular = "status file is not a regular file: " + file.string();
    const struct {
        std::function<void()> plant;
        std::string problem;
    } cases[] = {
        {[&] { ::mkfifo(file.c_str(), 0640); }, notRegular},
        {[&] { fs::create_symlink("/dev/zero", file); }, notRegular},
        {[&] { fs::copy_file(aside, file); },
         "status file is not owned by daemon: " + file.string()},
        {[&] {
             fs::copy_file(aside, file);
             ::chown(file.c_str(), sandbox.uid(), sandbox.gid());
             fs::resize_file(file, 64 << 20);
         },
         "status file is too large: " + file.string() + " (limit 16777216 bytes)"},
        // Within the bytes, but not within what the JSON parser can take.
        {[&] {
             testing::writeText(file, std::string(100000, '['));
             ::chown(file.c_str(), sandbox.uid(), sandbox.gid());
         },
         "status file is nested too deeply: " + file.string()},
        {[&] {
             std::string wide = "[0";
             for (int i = 0; i < 600000; ++i) wide += ",0";
             testing::writeText(file, wide + "]");
             ::chown(file.c_str(), sandbox.uid(), sandbox.gid());
         },
         "status file holds more than 500000 values: " + file.string()},
    };
    run::RunOptions bounded;
    bounded.timeLimit = std::chrono::seconds(30);
    for (const auto& c : cases) {
        fs::remove(file);
        c.plant();
        Output shown;
        try {
            shown = {0,
                     run::forkexec_get_output(QV_TEST_KEYCTL, {"qv-keyctl", "service", "status"},
                                              bounded),
                     ""};
        } catch (const run::ExecFailed& e) {
            shown = {e.hasExitCode ? e.exitCode : -1, e.output, e.what()};
        }
        EXPECT_EQ(4, shown.status) << shown.err;
        EXPECT_EQ("qv-engine-kv is running (pid " + std::to_string(pid) +
                      ")\nstatus unknown: " + c.problem + "\n",
                  shown.out);
    }
    // Believed, and still shown with its control characters escaped: nothing in it reaches
    // the terminal as a sequence or forges a line. A time that is not one is no time at all.
    fs::remove(file);
    testing::writeText(file, "{\"pid\":" + std::to_string(pid) +
                                 ",\"state\":\"\\u001b]2;pwned\\u0007\\nforged: line\","
                                 "\"started\":\"\\u001b]2;pwned\"}\n");
    ::chown(file.c_str(), sandbox.uid(), sandbox.gid());
    const Output escaped = keyctl({"service", "status"});
    EXPECT_EQ(0, escaped.status);
    EXPECT_EQ("qv-engine-kv is running (pid " + std::to_string(pid) +
                  ")\nstate: \\x1b]2;pwned\\x07\\x0aforged: line\nstarted: never\nrestarts: "
                  "0\nlast re-read: never\nkeys: 0\nhandler failures: 0\n",
              escaped.out);
    fs::remove(file);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(0, exitStatusOf(pid));
}

// A start-up that keeps failing waits the restart delay each time, says so in its status, and a
// stop request during the wait ends it.
TEST_F(DaemonOperationsTest, AFailingStartUpWaitsVisiblyAndStopsOnRequest) {
    sandbox.writeOwned("info", "broken\n");
    EXPECT_EQ(1, DaemonSandbox::launch());
    const pid_t pid = DaemonSandbox::holder();
    ASSERT_NE(0, pid);
    ASSERT_TRUE(eventually([] { return state() == "waiting"; }));
    // Stopped at once while it waits: it never opens the repository again.
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    EXPECT_EQ(0, exitStatusOf(pid));
    const auto tree = statusFile();
    EXPECT_EQ("stopped", tree.get<std::string>("state"));
    EXPECT_EQ(1, tree.get<int>("restarts"));
    EXPECT_EQ("'a8505acb364a std::exception: Invalid repository: improper info'",
              tree.get<std::string>("last_restart.message"));
    EXPECT_EQ("Invalid repository: improper info", tree.get<std::string>("last_restart.cause"));
    int failures = 0;
    for (const std::string& line : reported()) {
        if (line.find("Invalid repository: improper info") != std::string::npos) ++failures;
    }
    EXPECT_EQ(1, failures);
    EXPECT_TRUE(has(reported(),
                    "<6>qv-engine-kv " + kVersion + " stopped (pid " + std::to_string(pid) + ")"));
}

// After a fault the restarted image waits: its status and its metrics say so, why in words,
// until when, and still count the keys and show each key's last update result. A settings file
// broken meanwhile makes it wait again, not end.
TEST_F(DaemonOperationsTest, AFaultShowsItsCauseItsResumeTimeAndTheKeys) {
    const fs::path metricsDir = DaemonSandbox::root() / "metrics";
    fs::create_directory(metricsDir);
    ASSERT_EQ(0, ::chown(metricsDir.c_str(), sandbox.uid(), sandbox.gid()));
    const pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    ASSERT_TRUE(eventually([&] {
        const auto tree = statusFile();
        const auto updates = tree.get_child_optional("key_updates");
        return updates && !updates->empty() && waitingInItsLoop(pid);
    }));
    ::kill(pid, SIGSEGV);
    // The metrics are written after the status file.
    const auto metrics = [&] {
        try {
            return lines(testing::readText(metricsDir / "qv-keys.prom"));
        } catch (const std::exception&) {
            return std::vector<std::string>();
        }
    };
    ASSERT_TRUE(eventually([&] { return has(metrics(), "qv_engine_kv_waiting_after_fault 1"); }));
    // Held in its wait, so that the status stays what the restarted image wrote.
    ASSERT_EQ(0, ::kill(pid, SIGSTOP));
    EXPECT_TRUE(has(metrics(), "qv_engine_kv_restarts_total 1"));
    const auto tree = statusFile();
    EXPECT_EQ("waiting", tree.get<std::string>("state"));
    // What the last reading found stays while it waits.
    EXPECT_EQ(0u, tree.get<std::string>("last_reread").find("20"));
    EXPECT_EQ("SIGSEGV", tree.get<std::string>("last_restart.cause"));
    EXPECT_EQ(1, tree.get<int>("keys"));
    // As the tool shows times: "2026-12-13 10:00:00 UTC".
    const auto shownTime = [&](const std::string& field) {
        std::string time = tree.get<std::string>(field);
        time[10] = ' ';
        return time.substr(0, 19) + " UTC";
    };
    const Output shown = keyctl({"service", "status"});
    EXPECT_EQ(0, shown.status);
    const auto all = lines(shown.out);
    ASSERT_LE(2u, all.size()) << shown.out;
    EXPECT_EQ("state: waiting after a fault until " + shownTime("waiting_until") + " (SIGSEGV)",
              all[1]);
    EXPECT_TRUE(has(all, "restarts: 1"));
    EXPECT_TRUE(has(all, "last restart: " + shownTime("last_restart.time") + ": SIGSEGV"));
    EXPECT_TRUE(has(all, "keys: 1"));
    EXPECT_TRUE(has(all, "key updates:")) << shown.out;

    const fs::path conf = DaemonSandbox::root() / "qv-engine-kv.conf";
    testing::writeText(conf, "bogus = 1\n");
    ASSERT_EQ(0, ::kill(pid, SIGCONT));
    const std::string again = "<3>Restarted after a fault: " + conf.string() +
                              ":1: unknown setting \"bogus\"; resuming at ";
    ASSERT_TRUE(eventually([&] {
        for (const std::string& line : reported()) {
            if (line.compare(0, again.size(), again) == 0) return true;
        }
        return false;
    }));
    EXPECT_EQ(pid, DaemonSandbox::holder());
    fs::remove(conf);
    EXPECT_TRUE(eventually([] { return state() == "running"; }));
    EXPECT_EQ(2, statusFile().get<int>("restarts"));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
}

// Each key's last update result is kept in the state directory: a stop and a start, or an
// earlier version's results, take nothing away but the keys that are gone and the results
// this version does not know. What the scheduler would never make (a backoff after no failure
// or beyond a day, a negative count) is not taken over, and an operator's new time for a key
// ends its backoff.
TEST_F(DaemonOperationsTest, EachKeysLastUpdateResultOutlivesTheService) {
    // LATER is due, but in a backoff that ends in two hours; FORGED is not due.
    for (const char* number : {"LATER.1", "FORGED.1"}) {
        testing::XmlKeySpec fields = testing::keySpec(number);
        fields.updateDate = number[0] == 'L' ? "2020-01-01" : "2040-01-01";
        sandbox.addKey(std::string("keyXX") + number, fields);
    }
    const fs::path stateDir = DaemonSandbox::root() / "state";
    fs::create_directory(stateDir);
    ASSERT_EQ(0, ::chown(stateDir.c_str(), sandbox.uid(), sandbox.gid()));
    const fs::path file = stateDir / "key-updates.json";
    const key::DateTime now = key::get_current_time();
    const std::string laterResult =
        "{\"outcome\":\"failed\",\"message\":\"connection refused\",\"attempted\":\"" +
        key::jsonTimeText(now - boost::posix_time::hours(1)) +
        "\",\"last_success\":\"2026-11-30T00:00:00Z\",\"failures\":4,\"next_attempt\":\"" +
        key::jsonTimeText(now + boost::posix_time::hours(2)) + "\"}";
    const std::string forgedResult =
        "{\"outcome\":\"current\",\"message\":\"forged\",\"attempted\":"
        "\"2026-12-01T00:00:00Z\",\"last_success\":null,\"failures\":";
    testing::writeText(file,
                       "{\"key_updates\":{\"GONE.1.0001\":{\"outcome\":\"current\"},"
                       "\"DUE.1.0001\":{\"outcome\":\"exploded\"},\"LATER.1.0001\":" +
                           laterResult + ",\"FORGED.1.0001\":" + forgedResult +
                           "-7,\"next_attempt\":\"9999-12-31T23:59:59Z\"}}}\n");
    ASSERT_EQ(0, ::chown(file.c_str(), sandbox.uid(), sandbox.gid()));

    pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    // The due key was asked about (it names no key server); the other's result is taken over.
    const auto dueAttempted = [] {
        const auto tree = statusFile();
        const auto all = tree.get_child_optional("key_updates");
        if (!all) return std::string();
        const auto due = all->find("DUE.1.0001");
        return due == all->not_found() ? std::string()
                                       : due->second.get<std::string>("attempted", "");
    };
    ASSERT_TRUE(eventually([&] { return !dueAttempted().empty(); }));
    const std::string attempted = dueAttempted();
    const auto updates = [] {
        std::string text = testing::readText(DaemonSandbox::root() / "run" / "status.json");
        return text.substr(text.find("\"key_updates\":"));
    };
    const std::string kept =
        "\"key_updates\":{\"DUE.1.0001\":{\"outcome\":\"no-server\","
        "\"message\":\"Key DUE.1.0001 names no key server\",\"attempted\":\"" +
        attempted +
        "\",\"last_success\":null,\"failures\":0,\"next_attempt\":null},"
        "\"FORGED.1.0001\":" +
        forgedResult + "0,\"next_attempt\":null},\"LATER.1.0001\":" + laterResult + "}}\n";
    EXPECT_EQ(kept, updates());
    EXPECT_TRUE(has(lines(keyctl({"metrics"}).out),
                    "qv_key_update_failures{id=\"LATER.1.0001\",product=\"tarnel-unix\"} 4"));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(sandbox.uid(), st.st_uid);
    EXPECT_EQ("{" + kept, testing::readText(file));

    // Stopped and started again: no key is due, nothing is asked, everything is as it was.
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
    pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    ASSERT_TRUE(eventually([] { return state() == "running"; }));
    EXPECT_EQ(kept, updates());
    EXPECT_EQ("LATER.1.0001", statusFile().get<std::string>("next_due.id"));

    // Due at once by the operator's word: the backoff is over, the key is asked about.
    EXPECT_EQ(0, keyctl({"set-update-time", "LATER.1.0001", "2021-01-01 00:00:00"}).status);
    EXPECT_TRUE(eventually([&] {
        return updates().find("\"LATER.1.0001\":{\"outcome\":\"no-server\"") != std::string::npos;
    })) << updates();

    // Stopped: the metrics still tell each key's last success.
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
    const auto stoppedMetrics = lines(keyctl({"metrics"}).out);
    EXPECT_TRUE(has(stoppedMetrics, "qv_engine_kv_up 0"));
    EXPECT_TRUE(has(stoppedMetrics,
                    "qv_key_last_update_success_timestamp_seconds{id=\"LATER.1."
                    "0001\",product=\"tarnel-unix\"} 1795996800"));

    // A file the account does not own is not believed; the log says so and the results start
    // afresh.
    ASSERT_EQ(0, ::chown(file.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
    pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    ASSERT_TRUE(eventually([] { return state() == "running"; }));
    EXPECT_TRUE(has(reported(),
                    "<4>Cannot take over the last update results: key updates file "
                    "is not owned by the service's account: " +
                        file.string() + " (each key's result starts afresh)"));
    EXPECT_EQ("\"key_updates\":{}}\n", updates());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
}

// Without systemd the tool starts the daemon through its launcher and stops it with SIGTERM.
TEST_F(DaemonOperationsTest, TheToolStartsStopsAndRestartsTheService) {
    const Output started = keyctl({"service", "start"});
    EXPECT_EQ(0, started.status) << started.err;
    EXPECT_EQ("qv-engine-kv started\n", started.out);
    const pid_t first = DaemonSandbox::holder();
    ASSERT_NE(0, first);
    const Output again = keyctl({"service", "start"});
    EXPECT_EQ(1, again.status);
    EXPECT_EQ("qv-keyctl: qv-engine-kv is already running (pid " + std::to_string(first) + ")\n",
              again.err);
    // In the foreground nothing runs as asked: it says so and fails.
    const Output foreground = runProgram(QV_TEST_DAEMON, {"--foreground"});
    EXPECT_EQ(1, foreground.status);
    EXPECT_EQ("qv-engine-kv: already running as pid " + std::to_string(first) + "\n",
              foreground.err);

    const Output restarted = keyctl({"service", "restart", "--json"});
    EXPECT_EQ(0, restarted.status) << restarted.err;
    EXPECT_EQ("{\"result\":\"restart\",\"warnings\":[]}\n", restarted.out);
    const pid_t second = DaemonSandbox::holder();
    EXPECT_NE(0, second);
    EXPECT_NE(first, second);

    const Output stopped = keyctl({"service", "stop"});
    EXPECT_EQ(0, stopped.status) << stopped.err;
    EXPECT_EQ("qv-engine-kv stopped\n", stopped.out);
    EXPECT_EQ(0, DaemonSandbox::holder());
    EXPECT_EQ(3, keyctl({"service", "status"}).status);
}

TEST_F(DaemonOperationsTest, InTheForegroundItLogsToStandardError) {
    const fs::path errors = DaemonSandbox::root() / "stderr.log";
    testing::Child daemon([&] {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::execl(QV_TEST_DAEMON, "qv-engine-kv", "--foreground", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_TRUE(eventually([&] { return DaemonSandbox::holder() == daemon.pid(); }));
    const std::string id = std::to_string(daemon.pid());
    const std::string started = "<6>qv-engine-kv " + kVersion + " started (pid " + id +
                                ", repository " + DaemonSandbox::repository().string() + ", 1 key)";
    EXPECT_TRUE(eventually([&] { return has(lines(testing::readText(errors)), started); }));
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGTERM));
    EXPECT_EQ(0, daemon.wait());
    EXPECT_TRUE(has(lines(testing::readText(errors)),
                    "<6>qv-engine-kv " + kVersion + " stopped (pid " + id + ")"));
}

// A typo in the settings file stops no reading command: each warns and uses the built-in
// settings. A change refuses it, naming the file and the line.
TEST_F(DaemonOperationsTest, ABrokenSettingsFileStopsChangesButNoReading) {
    const fs::path conf = DaemonSandbox::root() / "qv-engine-kv.conf";
    testing::writeText(conf, "# tuned\nhandler_timout = 5\n");
    const std::string problem = conf.string() + ":2: unknown setting \"handler_timout\"";
    const testing::TempDir scratch;
    const auto run = [&](const std::string& args) {
        Output result{0, "", ""};
        try {
            result.out = run::forkexec_get_output(
                "/bin/sh", {"sh", "-c",
                            std::string("exec '") + QV_TEST_KEYCTL + "' " + args + " 2>'" +
                                (scratch / "err").string() + "'"});
        } catch (const run::ExecFailed& e) {
            result.status = e.hasExitCode ? e.exitCode : -1;
        }
        result.err = testing::readText(scratch / "err");
        return result;
    };
    const std::string warned =
        "qv-keyctl: warning: " + problem + " (the built-in settings are used)\n";
    for (const char* reading :
         {"list", "list --json", "show DUE.1.0001", "history", "metrics", "handlers"}) {
        const Output out = run(reading);
        EXPECT_EQ(0, out.status) << reading;
        EXPECT_EQ(warned, out.err) << reading;
    }
    const Output status = run("service status");
    EXPECT_EQ(3, status.status);
    EXPECT_EQ(warned, status.err);
    // Help reads no settings.
    const Output help = run("help");
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("", help.err);
    const Output change = run("remove DUE.1.0001");
    EXPECT_EQ(1, change.status);
    EXPECT_EQ("qv-keyctl: " + problem + "\n", change.err);
    // A start or restart is refused before anything is stopped: the service would not start.
    fs::remove(conf);
    const pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    testing::writeText(conf, "# tuned\nhandler_timout = 5\n");
    for (const char* starting : {"service restart", "service start"}) {
        const Output refused = run(starting);
        EXPECT_EQ(1, refused.status) << starting;
        EXPECT_EQ(warned + "qv-keyctl: " + problem + " (the service does not start with it)\n",
                  refused.err);
    }
    EXPECT_EQ(pid, DaemonSandbox::holder());
    fs::remove(conf);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
}

// A document the service cannot use is logged once, however often the repository is read
// again, and counted in the status file, in service status and in the metrics. The data group
// writes the documents: one line each, and at most 20 lines a reading.
TEST_F(DaemonOperationsTest, UnreadableDocumentsAreLoggedOnceAndCounted) {
    const std::string keyText = testing::xmlKeyText(testing::keySpec("CUT.1"));
    sandbox.writeOwned("keys/cut.xml", keyText.substr(0, keyText.size() / 2));
    sandbox.writeOwned("keys/broken.xml", "<key>not a key</key>\n");
    const pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    const std::string line = "<4>keys/broken.xml left out: Unknown key format";
    ASSERT_TRUE(eventually([&] { return has(reported(), line); }));
    // The parser's words end in a line break: the line does not.
    const std::string cut = "<4>keys/cut.xml left out: malformed XML at line ";
    std::string cutLine;
    for (const std::string& each : reported()) {
        if (each.compare(0, cut.size(), cut) == 0) cutLine = each;
    }
    EXPECT_NE("", cutLine);
    EXPECT_EQ(std::string::npos, cutLine.find("\\x0a")) << cutLine;
    for (int i = 0; i < 2; ++i) {
        ::kill(pid, SIGUSR1);
        const std::string reread = "<6>Re-read the repository on request: 1 key";
        EXPECT_TRUE(eventually([&] {
            const auto all = reported();
            return std::count(all.begin(), all.end(), reread) == i + 1;
        }));
    }
    const auto all = reported();
    EXPECT_EQ(1, std::count(all.begin(), all.end(), line));

    // Many at once: 20 lines a reading, and how many more.
    for (int i = 0; i < 25; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "keys/d%02d", i);
        sandbox.writeOwned(name, "<key>not a key</key>\n");
    }
    ::kill(pid, SIGUSR1);
    const std::string more = "<4>5 more documents of keys/ left out (qv-keyctl list names them)";
    ASSERT_TRUE(eventually([&] { return has(reported(), more); }));
    const auto after = reported();
    EXPECT_EQ(20, std::count_if(after.begin(), after.end(), [](const std::string& each) {
                  return each.compare(0, 9, "<4>keys/d") == 0;
              }));
    EXPECT_TRUE(eventually([] { return statusFile().get<int>("unreadable_documents", -1) == 27; }));
    EXPECT_TRUE(has(lines(keyctl({"service", "status"}).out),
                    "unreadable documents: 27 (qv-keyctl list names them)"));
    EXPECT_TRUE(has(lines(keyctl({"metrics"}).out), "qv_key_documents_unreadable 27"));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
}

TEST_F(DaemonOperationsTest, MetricsAreValidPrometheusText) {
    const fs::path metricsDir = DaemonSandbox::root() / "metrics";
    fs::create_directory(metricsDir);
    ASSERT_EQ(0, ::chown(metricsDir.c_str(), sandbox.uid(), sandbox.gid()));
    // What an image killed before its rename left of the metrics file goes at the next start;
    // the exporter's other files stay.
    for (const char* name : {".qv-keys.prom-Ab12Cd", ".qv-keys.prom-Ab12Cde", "node.prom"})
        testing::writeText(metricsDir / name, "x\n");
    const pid_t pid = DaemonSandbox::start();
    ASSERT_NE(0, pid);
    const fs::path file = metricsDir / "qv-keys.prom";
    ASSERT_TRUE(eventually([&] {
        return fs::exists(file) &&
               testing::readText(file).find("qv_key_update_failures{") != std::string::npos;
    }));
    const std::string written = testing::readText(file);
    EXPECT_EQ("", prometheusComplaint(written));
    // The shipped alerts ask for metrics the service writes.
    const std::string rules =
        testing::readText(QV_SOURCE_DIR "/packaging/prometheus/qv-engine-kv-rules.yml");
    const std::regex metric("\\bqv_[a-z_]+\\b");
    int asked = 0;
    for (std::sregex_iterator it(rules.begin(), rules.end(), metric), end; it != end; ++it) {
        ++asked;
        EXPECT_NE(std::string::npos, written.find("# TYPE " + it->str() + " ")) << it->str();
    }
    EXPECT_LT(0, asked);
    EXPECT_FALSE(fs::exists(metricsDir / ".qv-keys.prom-Ab12Cd"));
    EXPECT_TRUE(fs::exists(metricsDir / ".qv-keys.prom-Ab12Cde"));
    EXPECT_TRUE(fs::exists(metricsDir / "node.prom"));

    const Output printed = keyctl({"metrics"});
    EXPECT_EQ(0, printed.status) << printed.err;
    EXPECT_EQ("", prometheusComplaint(printed.out));
    for (const std::string& line :
         {std::string("qv_engine_kv_up 1"), std::string("qv_engine_kv_restarts_total 0"),
          std::string("qv_keys{product=\"tarnel-unix\"} 1"),
          std::string("qv_key_expiry_timestamp_seconds{id=\"DUE.1.0001\",product=\"tarnel-unix\"} "
                      "1935878400"),
          std::string("qv_key_update_failures{id=\"DUE.1.0001\",product=\"tarnel-unix\"} 0")}) {
        EXPECT_TRUE(has(lines(printed.out), line)) << line;
        EXPECT_TRUE(has(lines(written), line)) << line;
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, exitStatusOf(pid));
    EXPECT_TRUE(has(lines(keyctl({"metrics"}).out), "qv_engine_kv_up 0"));
    EXPECT_TRUE(has(lines(testing::readText(file)), "qv_engine_kv_up 0"));
}

}  // namespace
}  // namespace velmora
