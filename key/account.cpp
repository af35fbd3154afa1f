// Account lookups and the change of identity, done in the order the kernel requires (groups,
// then group id, then user id) and checked afterwards.
#include "key/account.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "key/errors.h"

namespace velmora {
namespace key {

// Looks up accounts and groups in the system databases and moves the process to an identity found
// there. identityOf collects a user id, its primary group and its group list;
// repositoryOwnerIdentity calls it with the owner and group of a directory, and takeIdentity
// applies such a result to the process. The name lookups serve messages and fall back to the bare
// number.
run::Identity identityOf(uid_t uid, gid_t fallbackGid) {
    run::Identity identity;
    identity.uid = uid;
    identity.gid = fallbackGid;
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        identity.groups = {fallbackGid};
        return identity;
    }
    identity.gid = found->pw_gid;
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist() returns -1 and leaves the needed size in count,
    // so the next round has room. On success count is the number found, and the resize below cuts
    // the array to it.
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    identity.groups = groups;
    return identity;
}

void takeIdentity(const run::Identity& identity) {
    // Groups and group id go first: setuid() gives up the privilege that changing them needs.
    if (::setgroups(identity.groups.size(), identity.groups.data()) != 0)
        throw system_error("setgroups()", errno);
    if (::setgid(identity.gid) != 0) throw system_error("setgid()", errno);
    if (::setuid(identity.uid) != 0) throw system_error("setuid()", errno);
    // For a user other than root, getting user id 0 back has to fail.
    if (identity.uid != 0 && (::setuid(0) == 0 || ::geteuid() != identity.uid))
        throw std::runtime_error("Cannot drop root privileges");
}

run::Identity repositoryOwnerIdentity(const boost::filesystem::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) throw FilesystemError("Cannot open", dir.string(), errno);
    // A symbolic link is refused here too, since lstat() describes the link itself.
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("Not a repository directory: " + dir.string());
    return identityOf(st.st_uid, st.st_gid);
}

std::string accountName(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return "gid " + std::to_string(gid);
}

}  // namespace key
}  // namespace velmora
