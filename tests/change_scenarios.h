// The repository changes that the crash and power-loss tests cut short, shared by both and by
// the crash helper, and the tree comparisons they use.
#pragma once

#include <boost/filesystem/path.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "key/repository.h"
#include "tests/repo_fixture.h"
#include "tests/test_util.h"

namespace velmora {
namespace testing {

// The repository changes that the crash and power-loss tests cut short, each as the crash
// helper's command line takes it: insert FILE BACKUP(0|1) INSTANCE(- for none) | remove ID
// BACKUP(0|1) | replace-all FILE... | set-update-time ID "YYYY-MM-DD HH:MM:SS" |
// cleanup-history ADDRESS. FILE names a document of `ChangeScenarios`.
struct ChangeScenario {
    const char* name;
    std::vector<std::string> args;
};

extern const std::vector<ChangeScenario> kChangeScenarios;

// Names a scenario in the tests' output.
void PrintTo(const ChangeScenario& scenario, std::ostream* out);

// Carries out the change `args` names (as above, FILE an actual path) on `repository`.
void runChange(key::Repository& repository, const std::vector<std::string>& args);

// The repository every scenario starts from (three keys, one with an instance id, a history
// item with its backup) and the documents the scenarios insert.
class ChangeScenarios {
  public:
    ChangeScenarios();

    // The scenario's arguments with its document names made paths.
    std::vector<std::string> argsOf(const ChangeScenario& scenario) const;
    // A copy of the starting repository in the scratch directory, under `name`.
    boost::filesystem::path freshCopy(const std::string& name) const;

  private:
    RepoDir initial_;
    TempDir scratch_;
};

// What a repository holds, as an operator would compare it: every active key with its document,
// instance id and due time, and every history item with its backup copy. File names and
// removal times are left out: they are new in every run.
std::string contentOf(const boost::filesystem::path& dir);

// Files that nothing names: staged files, a change record, documents that are not keys,
// backups no history item names, instance files of no key.
std::vector<std::string> straysIn(const boost::filesystem::path& dir);

// A copy of the tree `from` (directories and regular files) made at `to`.
void copyTree(const boost::filesystem::path& from, const boost::filesystem::path& to);

}  // namespace testing
}  // namespace velmora
