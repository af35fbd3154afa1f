// Repository directories for tests, with handlers that record what they were told.
#include "tests/repo_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace testing {

namespace fs = boost::filesystem;

// Builds a throwaway key repository on disk and lets tests inspect it without going through the
// library. The constructor lays out the directories, the header and an empty call log; handler
// scripts append their arguments to that log, and calls() reads them back. The index passes
// through the XML-RPC serializer and parser, so tests handle it as a value, not as text.
RepoDir::RepoDir() : dir_(temp_ / "repo"), log_(temp_ / "calls.log") {
    fs::create_directory(dir_);
    for (const char* sub : {"keys", "backup", "lock", "restart"}) fs::create_directory(dir_ / sub);
    writeText(dir_ / "info", "qv-key-repository-1.0\n");
    writeText(log_, "");
}

void RepoDir::addHandler(const std::string& name, const std::string& body) {
    const fs::path script = dir_ / "restart" / name;
    // The name and the log path land between single quotes in the script, so neither may hold one.
    // The call is logged before the body runs and is kept even if the body exits early.
    writeText(script,
              "#!/bin/sh\n"
              "{ printf '%s' '" +
                  name +
                  "'; for a in \"$@\"; do "
                  "printf ' %s' \"$a\"; done; echo; } >>'" +
                  log_.string() + "'\n" + body + "\nexit 0\n");
    ::chmod(script.c_str(), 0755);
}

std::vector<std::string> RepoDir::calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_.c_str());
    std::string line;
    const std::string dir = dir_.string();
    while (std::getline(in, line)) {
        // Each search restarts at the front; it ends because "DIR" is shorter than the path it
        // replaces.
        for (std::string::size_type at; (at = line.find(dir)) != std::string::npos;)
            line.replace(at, dir.size(), "DIR");
        lines.push_back(line);
    }
    return lines;
}

void RepoDir::clearCalls() const { writeText(log_, ""); }

std::string RepoDir::addKeyFile(const std::string& name, const std::string& text) const {
    writeText(dir_ / "keys" / name, text);
    return name;
}

void RepoDir::writeIndex(const XmlRpcValue& index) const {
    writeText(dir_ / "registry.xml", xmlrpc_util::Serialize(index));
}

XmlRpcValue RepoDir::readIndex() const {
    return xmlrpc_util::Parse(readText(dir_ / "registry.xml"));
}

std::vector<std::string> RepoDir::entries(const std::string& subdir) const {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir_ / subdir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    // Directory iteration has no fixed order, so sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testing
}  // namespace velmora
