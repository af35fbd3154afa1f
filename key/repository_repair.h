// The set-up step's repair of a repository's owners and modes, done on descriptors.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

namespace velmora {
namespace key {

// Creates what a repository lacks ("keys", "backup", "instances", "lock", "restart" and the
// header "info"; "staging" is the library's to make) and repairs owners and modes to the model:
// the repository directory and its data directories (with "staging" where it is) `uid`:`gid` 02770,
// "restart" 02750, their files 0660. Never changes any file's content, and works only on what it
// opened itself: every directory is opened without following a link relative to the repository's
// descriptor, and is changed through that descriptor, so a directory swapped for a link during the
// walk sends nothing outside the repository. Left as they are, with a line in the returned report
// each:
// - a "restart" that neither the account nor root owns, or that its group or others may write
//   (handing it to the account would make a planted handler directory look legitimate), and
//   the handler files themselves; entries of "restart" that do not run (refused or skipped by
//   the handler rule) are named;
// - directories the repository does not know (in the repository directory, or inside its data
//   directories): a renamed "restart" keeps its handlers as they are;
// - files with other names (hard links), which may lie outside the repository, and data
//   directories on another file system.
// Links, FIFOs, devices and sockets are left alone silently. Raises FilesystemError when the
// repository itself cannot be opened (a link is refused) or a change fails.
std::vector<std::string> repairRepository(const boost::filesystem::path& repository, uid_t uid,
                                          gid_t gid);

// For tests: called with the path of every entry just before the walk looks at it.
using RepairHook = void (*)(const std::string& path);
void setRepairHook(RepairHook hook);

}  // namespace key
}  // namespace velmora
