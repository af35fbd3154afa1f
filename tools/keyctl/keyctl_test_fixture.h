// The fixture of qv-keyctl's tests: the tool run as a process against a temporary repository
// with one handler and two key documents at hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <string>
#include <vector>

#include "run/forkexec.h"
#include "tests/repo_fixture.h"

namespace velmora {
namespace testing {

struct Result {
    int status;
    std::string out, err;
};

// Runs qv-keyctl with `args` (each quoted for the shell) and standard input from `input`.
inline Result keyctl(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    const testing::TempDir scratch;
    const std::string errors = (scratch / "stderr").string();
    std::string command = std::string("exec '") + QV_KEYCTL + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " <'" + input + "' 2>'" + errors + "'";
    Result result{0, "", ""};
    try {
        result.out = run::forkexec_get_output("/bin/sh", {"sh", "-c", command});
    } catch (const run::ExecFailed& e) {
        result = {e.hasExitCode ? e.exitCode : -1, e.output, ""};
    }
    result.err = testing::readText(errors);
    return result;
}

class KeyctlTest : public ::testing::Test {
  protected:
    KeyctlTest() {
        repo.addHandler("h");
        write("a.xml", xmlKeyText(keySpec("A.1")));
        write("b.xml", xmlKeyText(keySpec("B.1", "vexa-unix")));
    }
    std::string file(const std::string& name) const { return (temp / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        testing::writeText(temp / name, text);
    }
    Result run(std::vector<std::string> args, const std::string& input = "/dev/null") {
        args.insert(args.begin(), {"--repository", repo.path()});
        return keyctl(args, input);
    }

    testing::TempDir temp;
    RepoDir repo;
};

// A key document with an expiration date (the core property "expiration-date").
inline XmlKeySpec expiring(const std::string& number, const std::string& product,
                           const boost::gregorian::date& expiry) {
    XmlKeySpec fields = keySpec(number, product);
    fields.extra = "  <expiration-date type=\"date\">" +
                   boost::gregorian::to_iso_extended_string(expiry) + "</expiration-date>\n";
    return fields;
}

inline std::string iso(const boost::gregorian::date& date) {
    return boost::gregorian::to_iso_extended_string(date);
}

}  // namespace testing
}  // namespace velmora
