// A repository in a temporary directory for tests, with recording handlers.
#pragma once

#include <XmlRpcCpp.h>

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

#include "tests/generators.h"
#include "tests/test_util.h"

namespace velmora {
namespace testing {

// A repository directory in a temporary tree: "info" with its header, "keys", "backup", "lock"
// and "restart". Handler scripts written into "restart" record their argument vectors, one
// line each, in a log beside the repository ("DIR" stands for the repository directory).
class RepoDir {
  public:
    RepoDir();

    const boost::filesystem::path& dir() const { return dir_; }
    std::string path() const { return dir_.string(); }
    boost::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    // A handler that records its call and then runs `body` (shell; "$2" is the command).
    void addHandler(const std::string& name, const std::string& body = std::string());
    // The recorded calls, in order: "name command --arg value ...".
    std::vector<std::string> calls() const;
    void clearCalls() const;

    // Writes a key document into "keys" and returns its file name.
    std::string addKeyFile(const std::string& name, const std::string& text) const;
    std::string addKey(const std::string& name, const XmlKeySpec& fields) const {
        return addKeyFile(name, xmlKeyText(fields));
    }
    void writeIndex(const XmlRpcValue& index) const;
    XmlRpcValue readIndex() const;
    std::vector<std::string> entries(const std::string& subdir) const;

  private:
    TempDir temp_;
    boost::filesystem::path dir_;
    boost::filesystem::path log_;
};

}  // namespace testing
}  // namespace velmora
