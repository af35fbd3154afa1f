// Account identities: who an account is (groups) and how a process becomes it. Its own file:
// root's tools and the handler runner change identity the same way.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>

#include "run/forkexec.h"

namespace velmora {
namespace key {

// The identity of the account `uid`: its primary group and its supplementary groups from the
// account database; `fallbackGid` alone when the account has no entry there.
run::Identity identityOf(uid_t uid, gid_t fallbackGid);

// Gives the whole process `identity` (supplementary groups, group, user, in that order) and
// verifies that it cannot take its old one back; system_error when a step fails.
void takeIdentity(const run::Identity& identity);

// The identity that a process running as root uses inside the repository `dir`: that of the
// account owning the directory (itself not followed when it is a symbolic link). Refused
// (std::runtime_error) for a directory that is not one.
run::Identity repositoryOwnerIdentity(const boost::filesystem::path& dir);

// An account's name for messages: its name in the account database, else "uid N".
std::string accountName(uid_t uid);
// A group's name for messages: its name in the group database, else "gid N".
std::string groupName(gid_t gid);

}  // namespace key
}  // namespace velmora
