// The process runner with real programs: identity, time limit, output bounds.
#include "run/forkexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/test_util.h"

namespace velmora {
namespace run {
namespace {

// Runs with the default options, so the script sees the caller's environment and has no time
// limit; a status other than 0 leaves here as ExecFailed.
std::string sh(const std::string& script) {
    return forkexec_get_output("/bin/sh", {"sh", "-c", script});
}

// Runs the script and returns the ExecFailed it raises.
ExecFailed failure(const std::string& program, const std::vector<std::string>& args) {
    try {
        forkexec_get_output(program, args);
    } catch (const ExecFailed& e) {
        return e;
    }
    // Reached only when the run succeeded: a test that expects a failure must not go on with a
    // made-up one. The runner's own std::runtime_error is not caught above and passes through.
    throw std::runtime_error("no ExecFailed");
}

TEST(ForkExecTest, ReturnsStandardOutputOnly) {
    EXPECT_EQ("", sh("exit 0"));
    EXPECT_EQ("", sh("echo noise >&2"));
    EXPECT_EQ("out\n", sh("echo out; echo err >&2"));
}

TEST(ForkExecTest, ArgumentZeroIsPassedUnchanged) {
    // The kernel ends each argument with a NUL, which tr turns into "|". The empty last argument
    // therefore shows as the second bar of "a b||".
    EXPECT_EQ("not-sh|-c|tr '\\0' '|' </proc/$$/cmdline|a b||",
              forkexec_get_output("/bin/sh",
                                  {"not-sh", "-c", "tr '\\0' '|' </proc/$$/cmdline", "a b", ""}));
}

TEST(ForkExecTest, FailureMessages) {
    const ExecFailed plain = failure("/bin/sh", {"sh", "-c", "exit 1"});
    EXPECT_EQ("/bin/sh failed\nExit code: 1\n", std::string(plain.what()));
    EXPECT_TRUE(plain.hasExitCode);
    EXPECT_EQ(1, plain.exitCode);

    const ExecFailed both = failure("/bin/sh", {"sh", "-c", "printf abc; echo oops >&2; exit 3"});
    // The exit code line ends with a line break, so "Output:" follows directly; "abc" has none, so
    // "%" and a line break come before the next label.
    EXPECT_EQ("/bin/sh failed\nExit code: 3\nOutput: abc%\nDebugging output: oops\n",
              std::string(both.what()));
    EXPECT_EQ("abc", both.output);
    EXPECT_EQ("oops\n", both.errorOutput);

    const ExecFailed crashed = failure("/bin/sh", {"sh", "-c", "printf x; kill -9 $$"});
    // A signal leaves no exit code line, so the "%" lands right after "crashed". The exitCode of 0
    // below means nothing while hasExitCode is false.
    EXPECT_EQ("/bin/sh crashed%\nOutput: x", std::string(crashed.what()));
    EXPECT_FALSE(crashed.hasExitCode);
    EXPECT_EQ(0, crashed.exitCode);

    // The exec fails in the forked child, which sends the step and errno through the report pipe.
    // The parent turns them into the error output and sets the code to 255.
    const ExecFailed missing = failure("/nonexistent/handler", {"handler"});
    EXPECT_EQ(std::string("/nonexistent/handler failed\nExit code: 255\nDebugging output: "
                          "execv() failed: No such file or directory\n"),
              missing.what());
    EXPECT_EQ(255, missing.exitCode);
}

TEST(ForkExecTest, MessageRule) {
    EXPECT_EQ("x", ExecFailed("x", false, 0, "", "").msg);
    EXPECT_EQ("x\nExit code: -2\n", ExecFailed("x", true, -2, "", "").msg);
    EXPECT_EQ("x%\nDebugging output: e", ExecFailed("x", false, 0, "", "e").msg);
    EXPECT_EQ("x\nExit code: 4\nOutput: o\nDebugging output: e",
              ExecFailed("x", true, 4, "o\n", "e").msg);
    const ExecFailed copy = ExecFailed("y", true, 1, "a", "b");
    EXPECT_EQ(copy.msg, std::string(copy.what()));
    // The qualified call bypasses the override and reads the text handed to the base class, which
    // stays the bare "y" without exit code or outputs.
    EXPECT_EQ("y",
              std::string(static_cast<const std::runtime_error&>(copy).std::runtime_error::what()));
}

// Both streams carry far more than a pipe holds, so the runner has to drain them together: reading
// one to its end first would leave the program blocked on the other. With no output limit every
// byte must arrive, here 3,000,000 + 1,000,000 on standard output.
TEST(ForkExecTest, LargeOutputsOnBothStreams) {
    const std::string out =
        sh("head -c 3000000 /dev/zero | tr '\\0' o; "
           "head -c 2000000 /dev/zero | tr '\\0' e >&2; "
           "head -c 1000000 /dev/zero | tr '\\0' p");
    EXPECT_EQ(4000000u, out.size());
    const ExecFailed failed = failure(
        "/bin/sh",
        {"sh", "-c", "head -c 2000000 /dev/zero >&2 & head -c 2000000 /dev/zero; wait; exit 2"});
    EXPECT_EQ(2000000u, failed.output.size());
    EXPECT_EQ(2000000u, failed.errorOutput.size());
}

TEST(ForkExecTest, ChildStartsCleanAndInheritsNoDescriptors) {
    // The caller blocks and ignores signals; the program must start with neither.
    testing::Child caller([] {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        signal(SIGTERM, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 100);  // not close-on-exec
        const std::string status =
            sh("grep -E '^Sig(Blk|Ign):' /proc/self/status; ls /proc/self/fd");
        // Signals 32 and 33 belong to the C library, which keeps them ignored in what it
        // spawns; every signal a program uses must be at its default.
        const std::string::size_type ign = status.find("SigIgn:\t");
        // "SigIgn:" and its tab take 8 characters, and the 16 hex digits of the mask follow. If
        // the line is absent, all bits are set and the check fails.
        const unsigned long long ignored =
            ign == std::string::npos ? ~0ull : std::stoull(status.substr(ign + 8, 16), nullptr, 16);
        // Signal n is bit n-1 of the mask, so signals 32 and 33 are bits 31 and 32: 0x80000000 +
        // 0x100000000 = 0x180000000.
        const bool clean = status.find("SigBlk:\t0000000000000000\n") != std::string::npos &&
                           (ignored & ~0x180000000ull) == 0;
        // ls prints one descriptor per line; the line breaks on both sides make only the whole
        // number match.
        const bool noLeak = status.find("\n" + std::to_string(leaked) + "\n") == std::string::npos;
        return clean && noLeak ? 0 : 1;
    });
    EXPECT_EQ(0, caller.wait());
}

TEST(ForkExecTest, StandardInputIsDevNull) {
    EXPECT_EQ("/dev/null\n", sh("readlink /proc/self/fd/0"));
}

TEST(ForkExecTest, CallerWithClosedStandardDescriptors) {
    // With 0, 1 and 2 closed, new pipe ends could get those numbers and be overwritten when the
    // child sets up its standard descriptors. makePipe moves them above 2 to prevent that.
    testing::Child caller([] {
        ::close(0);
        ::close(1);
        ::close(2);
        try {
            const std::string out = sh("echo out; echo err >&2");
            forkexec_get_output("/bin/sh", {"sh", "-c", "echo o; echo e >&2; exit 7"});
            return out == "out\n" ? 2 : 1;
        } catch (const ExecFailed& e) {
            // Code 0 comes only from here, when the second run's streams and its status 7 arrived
            // intact. Codes 1 and 2 mean that neither run raised ExecFailed.
            return e.output == "o\n" && e.errorOutput == "e\n" && e.exitCode == 7 ? 0 : 3;
        }
    });
    EXPECT_EQ(0, caller.wait());
}

// True while process `pid` exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
    // A process that is gone has no stat file, so getline fails and the answer is false. For a
    // zombie the state letter after the parenthesised name is Z.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    return std::getline(stat, text) && text.find(") Z ") == std::string::npos;
}

// True once process `pid` has ended; gives up after five seconds.
bool ends(pid_t pid) {
    // The process is the shell's child, not the test's, so it cannot be waited for and is polled
    // instead: 100 rounds of 50 ms.
    for (int i = 0; i < 100 && running(pid); ++i) ::usleep(50000);
    return !running(pid);
}

// Like failure(), but always through /bin/sh and with the given options.
ExecFailed failureWith(const std::string& script, const RunOptions& options) {
    try {
        forkexec_get_output("/bin/sh", {"sh", "-c", script}, options);
    } catch (const ExecFailed& e) {
        return e;
    }
    throw std::runtime_error("no ExecFailed");
}

TEST(BoundedRunTest, PastTheTimeLimitTheWholeProcessGroupIsKilled) {
    const testing::TempDir temp;
    const std::string pidFile = (temp / "pid").string();
    RunOptions options;
    options.timeLimit = std::chrono::seconds(1);
    // The background sleep stays in the shell's process group, which the runner kills as a whole.
    // Its number goes to a file, so both outputs stay empty and the message ends after "1 s".
    const ExecFailed e = failureWith("sleep 60 & echo $! >'" + pidFile + "'; sleep 60", options);
    EXPECT_EQ("/bin/sh timed out after 1 s", std::string(e.what()));
    EXPECT_TRUE(ends(std::stoi(testing::readText(pidFile))));
}

TEST(BoundedRunTest, WhatTheProgramLeavesInTheBackgroundIsNotWaitedFor) {
    // The usual "service restart &" of a handler: it keeps the pipes open for a minute.
    const std::string out = forkexec_get_output(
        "/bin/sh", {"sh", "-c", "sleep 60 & echo $!; echo done >&2"}, RunOptions());
    const pid_t background = std::stoi(out);
    // Once the shell has exited, the runner reads for the default grace of 200 ms and returns
    // without killing the group, so the sleep must still be there. The test then ends it itself.
    EXPECT_TRUE(running(background));
    ::kill(background, SIGKILL);
}

TEST(BoundedRunTest, OutputBeyondTheLimitIsCountedAndDropped) {
    RunOptions options;
    options.outputLimit = 1000;
    const ExecFailed e = failureWith(
        "head -c 5000 /dev/zero | tr '\\0' a; head -c 300 /dev/zero | tr '\\0' b >&2; exit 1",
        options);
    // The first 1000 bytes are kept and 4000 dropped. Since the kept part holds no line break,
    // finish() drops it too and reports 5000. The limit applies per stream, so the 300 bytes of
    // error output stay whole.
    EXPECT_EQ("[5000 more bytes dropped]\n", e.output);
    EXPECT_EQ(std::string(300, 'b'), e.errorOutput);
}

// The line the limit cuts is dropped with the rest, never kept as though it were whole: a
// listing keeps its complete lines only.
TEST(BoundedRunTest, TheLineTheLimitCutsIsDropped) {
    RunOptions options;
    options.outputLimit = 20;
    const ExecFailed e =
        failureWith("printf 'p1\\t1.0\\np2\\t1.0\\nproduct3\\t1.0\\n'; exit 1", options);
    // The lines take 7, 7 and 13 bytes. The limit of 20 keeps 6 bytes of the third and drops 7;
    // finish() removes those 6 as well, which makes 13.
    EXPECT_EQ("p1\t1.0\np2\t1.0\n[13 more bytes dropped]\n", e.output);
}

// A caller that ignores SIGCHLD has its children reaped by the kernel: the run ends with
// "wait() failed" instead of waiting for an ending it can never see (under an alarm, so that a
// regression fails the test instead of hanging it).
TEST(ForkExecTest, ACallerIgnoringSigchldGetsWaitFailed) {
    testing::Child child([] {
        ::alarm(20);
        ::signal(SIGCHLD, SIG_IGN);
        try {
            forkexec_get_output("/bin/sh", {"sh", "-c", "echo out; echo err >&2"});
        } catch (const ExecFailed& e) {
            // Built by ExecFailed itself, so this checks the reason and both outputs, not the
            // layout: what the program wrote is still delivered although its ending is unknown.
            const std::string expected =
                ExecFailed("wait() failed", false, 0, "out\n", "err\n").what();
            if (e.what() != expected) std::fprintf(stderr, "%s", e.what());
            return e.what() == expected ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(0, child.wait());
}

// Needs root: setgroups() fails without the privilege, and the run would then end as a failed
// start.
TEST(BoundedRunTest, HandlersGetAFixedEnvironmentUmaskAndTheGivenIdentity) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    ::setenv("BASH_ENV", "/tmp/evil", 1);
    ::setenv("KV_MESSAGE", "registers", 1);
    RunOptions options = handlerRunOptions(std::chrono::seconds(60));
    options.changeIdentity = true;
    options.identity.uid = nobody->pw_uid;
    options.identity.gid = nobody->pw_gid;
    options.identity.groups = {nobody->pw_gid};
    // /proc/$$/environ shows the environment the shell was started with, without variables it adds
    // later, so the two set above would appear if they leaked. Sorting fixes the order, and id -G
    // must print the one given group.
    const std::string out = forkexec_get_output(
        "/bin/sh",
        {"sh", "-c", "id -u; id -g; id -G; umask; tr '\\0' '\\n' </proc/$$/environ | sort"},
        options);
    ::unsetenv("BASH_ENV");
    ::unsetenv("KV_MESSAGE");
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    EXPECT_EQ(uid + "\n" + gid + "\n" + gid +
                  "\n0022\nLANG=C.UTF-8\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n",
              out);
}

TEST(BoundedRunTest, ProgramsRunInASessionOfTheirOwn) {
    // No controlling terminal: a program run for root cannot type into root's terminal.
    const std::string out = forkexec_get_output(
        "/bin/sh", {"sh", "-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"}, RunOptions());
    const std::string::size_type newline = out.find('\n');
    ASSERT_NE(std::string::npos, newline);
    // Field 6 of the stat file is the session number. It equals the shell's own process number
    // only when the shell leads its session, so the two output lines must match.
    EXPECT_EQ(out.substr(0, newline + 1), out.substr(newline + 1));
}

bool stopNow() { return true; }

TEST(BoundedRunTest, TheInterruptCheckStopsARunningProgram) {
    setInterruptCheck(stopNow);
    // The check is asked before the first wait for output, so the run stops at once rather than
    // after a 250 ms interval.
    const ExecFailed e = failureWith("sleep 60", RunOptions());
    // The check is shared by the whole process; left in place, it would stop the later runs too.
    setInterruptCheck(nullptr);
    EXPECT_EQ("/bin/sh interrupted", std::string(e.what()));
}

}  // namespace
}  // namespace run
}  // namespace velmora
