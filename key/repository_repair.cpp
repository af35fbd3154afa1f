// Owners and modes of the repository's files set on descriptors, never through a link.
#include "key/repository_repair.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "key/account.h"
#include "key/errors.h"
#include "key/file_ops.h"
#include "key/handler_directory.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

RepairHook repairHook = nullptr;

// "staging" is left to the library's first change: it finishes what an earlier version left
// staged before it makes the directory and sweeps the rest there.
const char* const kSubdirectories[] = {"keys", "backup", "instances", "lock", "restart"};
const char kHeader[] = "qv-key-repository-1.0\n";

// The names in the directory `fd`, sorted, "." and ".." left out.
std::vector<std::string> namesIn(int fd, const fs::path& path) {
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) throw FilesystemError("Cannot open", path.string(), errno);
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        ::close(own);
        throw FilesystemError("Cannot open", path.string(), error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error) throw FilesystemError("Cannot read", path.string(), error);
    std::sort(names.begin(), names.end());
    return names;
}

class Repair {
  public:
    Repair(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {}

    std::vector<std::string> run(const fs::path& repository) {
        const int fd = ::open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            struct stat st;
            if (error == ELOOP || (::lstat(repository.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
                throw FilesystemError("Refusing a symbolic link", repository.string(), 0);
            throw FilesystemError("Cannot open", repository.string(), error);
        }
        FdCloser closer{fd};
        struct stat st;
        if (::fstat(fd, &st) != 0) throw FilesystemError("Cannot open", repository.string(), errno);
        device_ = st.st_dev;
        give(fd, repository, 02770);
        for (const char* sub : kSubdirectories) {
            if (::mkdirat(fd, sub, 0700) != 0 && errno != EEXIST)
                throw FilesystemError("Cannot create", (repository / sub).string(), errno);
        }
        createHeader(fd, repository);
        walk(fd, repository);
        return report_;
    }

  private:
    void note(const fs::path& path, const std::string& why) {
        report_.push_back("leaving " + path.string() + " as it is: " + why);
    }

    void give(int fd, const fs::path& path, mode_t mode) {
        if (::fchown(fd, uid_, gid_) != 0)
            throw FilesystemError("Cannot change the owner of", path.string(), errno);
        if (::fchmod(fd, mode) != 0)
            throw FilesystemError("Cannot change the mode of", path.string(), errno);
    }

    // Created, never written through whatever might stand at the name (O_EXCL, no link).
    void createHeader(int dirFd, const fs::path& repository) {
        const fs::path path = repository / "info";
        const int fd =
            ::openat(dirFd, "info", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) return;
            throw FilesystemError("Cannot create", path.string(), errno);
        }
        FdCloser closer{fd};
        const std::string header = kHeader;
        if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
            ::fsync(fd) != 0)
            throw FilesystemError("Cannot write", path.string(), errno);
        give(fd, path, 0660);
    }

    // Opens the directory `name` of `dirFd` that fstatat saw as `seen`; -1, with a note, when
    // what stands there now is something else.
    int openSame(int dirFd, const std::string& name, const fs::path& path, const struct stat& seen,
                 int flags) {
        const int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            note(path, "it changed while it was repaired (" + errorText(errno) + ")");
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev ||
            (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
            ::close(fd);
            note(path, "it changed while it was repaired");
            return -1;
        }
        return fd;
    }

    // The repository directory: its own directories and files are repaired; a directory it
    // does not know is not the repository's and is left alone (a data-group member may have
    // renamed "restart" or another directory there).
    void walk(int dirFd, const fs::path& path) {
        for (const std::string& name : namesIn(dirFd, path)) {
            const fs::path entry = path / name;
            if (repairHook) repairHook(entry.string());
            struct stat st;
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (name == "restart") {
                handlerDirectory(dirFd, entry, st);
            } else if (S_ISDIR(st.st_mode) && isDataDirectory(name)) {
                dataDirectory(dirFd, name, entry, st);
            } else if (S_ISDIR(st.st_mode)) {
                note(entry, "it is not a directory of the repository");
            } else if (S_ISREG(st.st_mode)) {
                file(dirFd, name, entry, st);
            }
        }
    }

    static bool isDataDirectory(const std::string& name) {
        return name == "keys" || name == "backup" || name == "instances" || name == "lock" ||
               name == "staging";
    }

    // "keys", "backup", "instances", "lock" or "staging": its files are the repository's; it
    // holds no directories, and one found there is left alone.
    void dataDirectory(int dirFd, const std::string& name, const fs::path& path,
                       const struct stat& st) {
        if (st.st_dev != device_) return note(path, "it is on another file system");
        // The library makes "staging" writable by its group and empties it: one that is not
        // may be another directory renamed there ("restart", say), whose files must stay.
        if (name == "staging" && (st.st_mode & S_IWGRP) == 0)
            return note(path,
                        "its group cannot write it, as it always can the staging directory "
                        "(another directory renamed there?)");
        const int fd = openSame(dirFd, name, path, st, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        FdCloser closer{fd};
        give(fd, path, 02770);
        for (const std::string& entryName : namesIn(fd, path)) {
            const fs::path entry = path / entryName;
            if (repairHook) repairHook(entry.string());
            struct stat entrySt;
            if (::fstatat(fd, entryName.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(entrySt.st_mode)) {
                note(entry, "a repository directory holds no directories");
            } else if (S_ISREG(entrySt.st_mode)) {
                file(fd, entryName, entry, entrySt);
            }
        }
    }

    void file(int dirFd, const std::string& name, const fs::path& path, const struct stat& st) {
        // A second name may be the account's link to a file elsewhere (where the kernel lets it
        // make one): giving that file away would hand it over.
        if (st.st_nlink != 1) return note(path, "it has other names (hard links)");
        const int fd = openSame(dirFd, name, path, st, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return;
        FdCloser closer{fd};
        struct stat now;
        if (::fstat(fd, &now) != 0 || now.st_nlink != 1)
            return note(path, "it has other names (hard links)");
        // A file may have been renamed in from anywhere on the file system: whoever owns it
        // must let others read it already, or be of the account or the group.
        if (!mayHandOver(now))
            return note(path, "owned by " + accountName(now.st_uid) +
                                  ", who is not in the data group and lets nobody else read it");
        give(fd, path, 0660);
    }

    bool mayHandOver(const struct stat& st) {
        // A file its owner lets anyone else read is no secret of theirs; one only its owner may
        // read (0600) is handed over only by the account or a member of the group.
        if (st.st_uid == uid_ || (st.st_mode & (S_IRGRP | S_IROTH))) return true;
        const auto known = members_.find(st.st_uid);
        if (known != members_.end()) return known->second;
        const run::Identity owner = identityOf(st.st_uid, st.st_gid);
        const bool member = owner.gid == gid_ || std::find(owner.groups.begin(), owner.groups.end(),
                                                           gid_) != owner.groups.end();
        members_[st.st_uid] = member;
        return member;
    }

    // Only the account or root may have made "restart", and nobody else may have changed it:
    // anyone else's directory is not handed over, and nothing in it runs. Handler files are the
    // products' own and stay as they are; those that do not run are named.
    void handlerDirectory(int dirFd, const fs::path& path, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) return note(path, "it is not a directory; no handler runs");
        if (st.st_uid != uid_ && st.st_uid != 0)
            return note(path, "owned by " + accountName(st.st_uid) + ", not by " +
                                  accountName(uid_) + " or root; no handler there runs");
        // Others could have put anything there meanwhile: what it holds cannot be vouched for.
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return note(path, std::string("writable by ") +
                                  ((st.st_mode & S_IWGRP) ? "its group" : "others") +
                                  "; no handler there runs until the administrator checks it");
        const int fd = openSame(dirFd, "restart", path, st, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        FdCloser closer{fd};
        give(fd, path, 02750);
        try {
            // Skipped entries too: each of them ran before handlers were checked.
            for (const HandlerEntry& entry : HandlerDirectory::open(path).entries()) {
                if (entry.verdict != HandlerEntry::Runs)
                    report_.push_back("handler " + (path / entry.name).string() +
                                      " does not run: " + entry.reason);
            }
        } catch (const std::runtime_error& e) {
            report_.push_back(std::string("no handler runs: ") + e.what());
        }
    }

    uid_t uid_;
    gid_t gid_;
    std::map<uid_t, bool> members_;  // whether an owner of files is in the data group
    dev_t device_ = 0;
    std::vector<std::string> report_;
};

}  // namespace

void setRepairHook(RepairHook hook) { repairHook = hook; }

std::vector<std::string> repairRepository(const fs::path& repository, uid_t uid, gid_t gid) {
    return Repair(uid, gid).run(repository);
}

}  // namespace key
}  // namespace velmora
