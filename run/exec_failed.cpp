// The message of a failed program run: its exit status or signal, and its output.
#include "run/exec_failed.h"

namespace velmora {
namespace run {

namespace {

// Joins a line to a text, separating them with "%\n" when the text has no line break at its end.
void append_line(std::string* text, const std::string& line) {
    if (line.empty()) return;
    if (text->empty()) {
        *text = line;
        return;
    }
    if (text->back() != '\n') *text += "%\n";
    *text += line;
}

}  // namespace

ExecFailed::ExecFailed(const std::string& what, bool hasExitCode, int exitCode,
                       const std::string& output, const std::string& errorOutput)
    : std::runtime_error(what),
      hasExitCode(hasExitCode),
      exitCode(exitCode),
      output(output),
      errorOutput(errorOutput) {
    msg = make_msg(what);
}

std::string ExecFailed::make_msg(const std::string& what) const {
    std::string text = what;
    if (hasExitCode) text += "\nExit code: " + std::to_string(exitCode) + "\n";
    if (!output.empty()) append_line(&text, "Output: " + output);
    if (!errorOutput.empty()) append_line(&text, "Debugging output: " + errorOutput);
    return text;
}

}  // namespace run
}  // namespace velmora
