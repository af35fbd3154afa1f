// The process runner beside its floor: posix_spawn of the same program with the same two pipes
// read to their end, then waitpid.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/forkexec.h"

// Times two fixed commands, one that exits silently and one that writes a megabyte to each output
// stream, so process start-up and pipe draining can be told apart. The runner and the floor get
// the same argument vector, with the program path worked out before the timed loop. In the floor,
// every iteration makes new pipes, drains both together and only then reaps the child.
extern char** environ;

namespace {

const std::vector<std::string> kTrue = {"/bin/true"};
const std::vector<std::string> kMegabytes = {
    "sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"};

// posix_spawn does not search PATH, so the bare "sh" has to become a full path here. args must
// hold at least one element.
std::string programOf(const std::vector<std::string>& args) {
    return args[0] == "sh" ? "/bin/sh" : args[0];
}

void BM_Runner(benchmark::State& state, const std::vector<std::string>* args) {
    const std::string program = programOf(*args);
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::run::forkexec_get_output(program, *args));
}

void BM_Floor_PosixSpawn(benchmark::State& state, const std::vector<std::string>* args) {
    const std::string program = programOf(*args);
    // The pointers refer to the strings in *args, which outlive the loop; the closing null ends
    // the list for exec.
    std::vector<char*> argv;
    for (const std::string& a : *args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto _ : state) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        pid_t pid;
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write ends must go before reading starts: while one stays open, read never
        // reports end of file and the loop below never finishes.
        close(out[1]);
        close(err[1]);
        std::string output, errors;
        char buffer[1024];
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&output, &errors};
        int open = 2;
        while (open > 0) {
            // poll skips an entry whose fd is negative and sets its revents to 0, so a drained
            // pipe can stay in the array as -1.
            poll(fds, 2, -1);
            for (int i = 0; i < 2; ++i) {
                // Testing for any event, not just POLLIN, lets a bare hang-up through, and read
                // then returns 0 and closes that pipe.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(output);
    }
}

BENCHMARK_CAPTURE(BM_Runner, true, &kTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor_PosixSpawn, true, &kTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Runner, two_megabytes, &kMegabytes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor_PosixSpawn, two_megabytes, &kMegabytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
