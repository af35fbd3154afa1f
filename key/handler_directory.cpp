// The checks on each entry of the handler directory, made on the opened file, not the name.
#include "key/handler_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "key/account.h"
#include "key/errors.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

HandlerDirectory::CheckedHook checked = nullptr;

// Why a directory or file with status `st` is not the repository owner's (or root's) alone;
// empty when it is.
std::string ownershipProblem(const struct stat& st, uid_t owner) {
    if (st.st_uid != owner && st.st_uid != 0)
        return "owned by " + accountName(st.st_uid) + ", not by " +
               (owner == 0 ? std::string("root") : accountName(owner) + " or root");
    if (st.st_mode & S_IWGRP) return "writable by group " + groupName(st.st_gid);
    if (st.st_mode & S_IWOTH) return "writable by others";
    return std::string();
}

// Whether `identity` may execute a file with status `st`, as the kernel judges it.
bool executableBy(const struct stat& st, const run::Identity& identity) {
    if (identity.uid == 0) return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (identity.uid == st.st_uid) return (st.st_mode & S_IXUSR) != 0;
    const bool inGroup = identity.gid == st.st_gid ||
                         std::find(identity.groups.begin(), identity.groups.end(), st.st_gid) !=
                             identity.groups.end();
    return (st.st_mode & (inGroup ? S_IXGRP : S_IXOTH)) != 0;
}

// The identity the handlers run as: a root caller runs them as the repository's owner.
run::Identity runnerIdentity(uid_t owner, gid_t ownerGroup) {
    if (::geteuid() == 0) return identityOf(owner, ownerGroup);
    run::Identity identity;
    identity.uid = ::geteuid();
    identity.gid = ::getegid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        identity.groups.resize(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, identity.groups.data());
        identity.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return identity;
}

}  // namespace

HandlerProgram::~HandlerProgram() {
    if (fd_ >= 0) ::close(fd_);
}

bool isHandlerName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

void HandlerDirectory::setCheckedHook(CheckedHook hook) { checked = hook; }
HandlerDirectory::CheckedHook HandlerDirectory::checkedHook() { return checked; }

HandlerDirectory HandlerDirectory::open(const fs::path& dir) {
    const Directory repository = Directory::open(dir.parent_path());
    struct stat owner;
    if (::fstat(repository.fd(), &owner) != 0)
        throw FilesystemError("Cannot open", repository.path().string(), errno);
    // Opened through the repository's descriptor without following a link: whatever stands
    // at the name later, the checks below are about this directory, and its programs are
    // opened through it.
    Directory handlers = repository.sub(dir.filename().string());
    struct stat st;
    if (::fstat(handlers.fd(), &st) != 0) throw FilesystemError("Cannot open", dir.string(), errno);
    const std::string problem = ownershipProblem(st, owner.st_uid);
    if (!problem.empty())
        throw std::runtime_error("Refusing handler directory " + dir.string() + ": " + problem);
    return HandlerDirectory(std::move(handlers), owner.st_uid, owner.st_gid,
                            runnerIdentity(owner.st_uid, owner.st_gid));
}

std::string HandlerDirectory::refusal(const struct stat& st) const {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const std::string problem = ownershipProblem(st, ownerUid_);
    if (!problem.empty()) return problem;
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return "not executable";
    if (!executableBy(st, runner_)) return "not executable by " + accountName(runner_.uid);
    return std::string();
}

std::vector<HandlerEntry> HandlerDirectory::entries() const {
    std::vector<std::string> names = dir_.list();
    std::sort(names.begin(), names.end());
    std::vector<HandlerEntry> entries;
    for (const std::string& name : names) {
        HandlerEntry entry;
        entry.name = name;
        struct stat st;
        if (!isHandlerName(name)) {
            entry.verdict = HandlerEntry::Skipped;
            entry.reason = "name not run (only letters, digits, \"_\" and \"-\")";
        } else if (::fstatat(dir_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            entry.verdict = HandlerEntry::Skipped;
            entry.reason = errorText(errno);
        } else if (!S_ISREG(st.st_mode)) {
            entry.verdict = HandlerEntry::Skipped;
            entry.reason = "not a regular file";
        } else {
            entry.reason = refusal(st);
            if (!entry.reason.empty()) entry.verdict = HandlerEntry::Refused;
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> HandlerDirectory::candidates() const {
    std::vector<std::string> names;
    for (const HandlerEntry& entry : entries()) {
        if (entry.verdict != HandlerEntry::Skipped) names.push_back(entry.name);
    }
    return names;
}

HandlerProgram HandlerDirectory::openProgram(const std::string& name) const {
    const std::string shown = dir_.path().filename().string() + "/" + name;
    // O_PATH: opening it has no effect of its own (a FIFO or a device swapped in is not
    // opened), and it grants nothing the handler's own identity could not do with the file.
    int fd = ::openat(dir_.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Refusing handler " + shown + ": " +
                                 (errno == ELOOP ? std::string("not a regular file")
                                                 : "cannot open it: " + errorText(errno)));
    // Above the standard descriptors, which the child sets up before the exec.
    if (fd <= 2) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fd);
        if (moved < 0) throw system_error("fcntl(F_DUPFD_CLOEXEC)", error);
        fd = moved;
    }
    HandlerProgram program(fd, dir_.path() / name);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw FilesystemError("Cannot open", program.path().string(), errno);
    const std::string problem = refusal(st);
    if (!problem.empty()) throw std::runtime_error("Refusing handler " + shown + ": " + problem);
    if (checked) checked(name);
    return program;
}

}  // namespace key
}  // namespace velmora
