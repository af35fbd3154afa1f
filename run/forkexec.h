#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

#include "run/exec_failed.h"

namespace velmora {
namespace run {

// Runs `program` with the argument vector `args` (argument zero included) and returns what it
// wrote to its standard output. The program starts with standard input on /dev/null, an empty
// signal mask, default signal dispositions and no descriptor of the caller but 0, 1 and 2.
// Any ending but status 0 raises ExecFailed; the runner's own failures (pipe, fork, poll, read)
// raise std::runtime_error.
std::string forkexec_get_output(const boost::filesystem::path& program,
                                const std::vector<std::string>& args);

}  // namespace run
}  // namespace velmora
