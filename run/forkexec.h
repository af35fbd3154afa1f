// The process runner: a program run with its identity, time limit and output bounds, never
// through a shell.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "run/exec_failed.h"

namespace velmora {
namespace run {

// The identity a program is run with: supplementary groups, group and user, taken in that
// order and verified before the exec.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// What a run may do and see beyond the defaults (the caller's environment, umask and identity,
// no time limit, every byte of output kept).
struct RunOptions {
    // When set, the program gets exactly `environment` instead of the caller's environment.
    bool replaceEnvironment = false;
    std::vector<std::string> environment;
    // The program's umask; the caller's when negative.
    int umask = -1;
    // When set, the identity the program runs with.
    bool changeIdentity = false;
    Identity identity;
    // Zero: no limit. Past it the program's whole process group is killed and the run fails
    // with "PATH timed out after N s".
    std::chrono::milliseconds timeLimit{0};
    // Zero: everything is kept. Otherwise the bytes kept per stream; the rest is counted and
    // dropped, and a last line says how many.
    std::size_t outputLimit = 0;
    // When not negative, the program is run from this descriptor (fexecve) and `program` only
    // names it (argument zero, errors): what runs is the file that was opened and checked,
    // whatever its path leads to by now. The descriptor stays open in the program, since the
    // interpreter of a "#!" script reads the script through /dev/fd/N.
    int programFd = -1;
    // When not empty, the directory the program starts in.
    std::string workingDirectory;
    // When given, set to whether the standard output went past `outputLimit` (its kept part
    // then ends with the "[N more bytes dropped]" line, which is no line of the program's).
    bool* outputCut = nullptr;
    // How long the outputs are still read after the program itself has ended: what it started
    // in the background may hold the pipes open for much longer.
    std::chrono::milliseconds grace{200};
};

// The limits that product handlers run with: a fixed environment, umask 022, the working
// directory "/", their own process group, at most `timeLimit` and 64 KiB kept per stream.
RunOptions handlerRunOptions(std::chrono::seconds timeLimit);

// The process-wide question "should a running program be stopped now?", asked at least every
// quarter of a second while a program runs; a program stopped by it is killed with its process
// group and the run fails with "PATH interrupted". The service points it at its stop flag.
using InterruptCheck = bool (*)();
void setInterruptCheck(InterruptCheck check);

// Runs `program` with the argument vector `args` (argument zero included) and returns what it
// wrote to its standard output. The program starts in a session of its own, with
// standard input on /dev/null, an empty signal mask, default signal dispositions and no
// descriptor of the caller but 0, 1 and 2. Any ending but status 0 raises ExecFailed; the
// runner's own failures (pipe, fork, poll, read) raise std::runtime_error.
std::string forkexec_get_output(const boost::filesystem::path& program,
                                const std::vector<std::string>& args);
std::string forkexec_get_output(const boost::filesystem::path& program,
                                const std::vector<std::string>& args, const RunOptions& options);

}  // namespace run
}  // namespace velmora
