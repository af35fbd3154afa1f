// The error of a program run that did not end with status 0: its own file, since the handlers'
// errors derive from it without needing the runner.
#pragma once

#include <stdexcept>
#include <string>

namespace velmora {
namespace run {

// A program run that did not end normally with status 0. The message carries the exit code and
// both outputs.
class ExecFailed : public std::runtime_error {
  public:
    ExecFailed(const std::string& what, bool hasExitCode, int exitCode, const std::string& output,
               const std::string& errorOutput);

    const char* what() const noexcept override { return msg.c_str(); }
    std::string make_msg(const std::string& what) const;

    std::string msg;
    bool hasExitCode;
    int exitCode;
    std::string output;
    std::string errorOutput;
};

}  // namespace run
}  // namespace velmora
