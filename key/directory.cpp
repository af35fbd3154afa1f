// Every call relative to the directory's descriptor, each step shown to the test hook before it
// is taken.
#include "key/directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key/errors.h"
#include "key/file_ops.h"
#include "key/random.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

constexpr mode_t kFileMode = 0660;

Directory::FaultHook faultHook = nullptr;

// Every step that changes the file system asks the fault hook first (tests only): it may fail
// the step with an error number, skip a flush, or end the process there. The source of a rename
// or link is `sourceDirectory` / `*sourceName`, joined only when a hook asks.
int ask(const char* operation, const fs::path& path, const fs::path& sourceDirectory = fs::path(),
        const std::string* sourceName = nullptr, const std::string* data = nullptr) {
    if (!faultHook) return 0;
    const int answer =
        faultHook({operation, path.string(),
                   sourceName ? (sourceDirectory / *sourceName).string() : std::string(), data});
    // Any other negative answer is a test's mistake: the step fails rather than going ahead.
    return answer < 0 && answer != Directory::kSkipStep ? EINVAL : answer;
}

bool allowed(const char* operation, const fs::path& path,
             const fs::path& sourceDirectory = fs::path(), const std::string* sourceName = nullptr,
             const std::string* data = nullptr) {
    const int answer = ask(operation, path, sourceDirectory, sourceName, data);
    if (answer <= 0) return true;
    errno = answer;
    return false;
}

int retryFsync(int fd, const fs::path& path, const char* operation = "fsync") {
    const int answer = ask(operation, path);
    if (answer == Directory::kSkipStep) return 0;
    if (answer > 0) {
        errno = answer;
        return -1;
    }
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool isLink(int dirFd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The error of a failed open of `name`: a symbolic link is named as what it is.
[[noreturn]] void openFailed(int dirFd, const std::string& name, const std::string& operation,
                             const fs::path& path, int error, bool withReason = true) {
    if (error == ELOOP || (error == ENOTDIR && isLink(dirFd, name)))
        throw FilesystemError("Refusing a symbolic link", path.string(), 0);
    throw FilesystemError(operation, path.string(), withReason ? error : 0);
}

bool writeAll(int fd, const std::string& content, const fs::path& path) {
    if (!allowed("write", path, fs::path(), nullptr, &content)) return false;
    return writeDescriptor(fd, content);
}

// Shared by the copies of a Directory; closed with the last of them.
std::shared_ptr<const int> ownedDescriptor(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* owned) {
        ::close(*owned);
        delete owned;
    });
}

}  // namespace

std::string randomName(const std::string& prefix) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += kLetters[random::make_random(sizeof kLetters - 1)];
    return prefix + suffix;
}

Directory Directory::open(const fs::path& path) {
    const int fd =
        ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        if (error == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            throw FilesystemError("Refusing a symbolic link", path.string(), 0);
        throw FilesystemError("Cannot open", path.string(), error);
    }
    Owner owner;
    struct stat st;
    if (::geteuid() == 0 && ::fstat(fd, &st) == 0 && st.st_uid != 0) {
        owner.apply = true;
        owner.uid = st.st_uid;
        owner.gid = st.st_gid;
    }
    return Directory(ownedDescriptor(fd), path, owner);
}

int Directory::fd() const {
    if (!fd_) throw std::logic_error("Directory is not open");
    return *fd_;
}

Directory Directory::sub(const std::string& name) const {
    const int fd =
        ::openat(this->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) openFailed(this->fd(), name, "Cannot open", path_ / name, errno);
    return Directory(ownedDescriptor(fd), path_ / name, owner_);
}

bool Directory::exists(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Directory::isRegular(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool Directory::status(const std::string& name, struct stat* status) const {
    return ::fstatat(fd(), name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Directory::isDirectory(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Directory::list() const {
    // A listing of its own: the descriptor's position is shared with every duplicate.
    const int fd = ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FilesystemError("Cannot open", path_.string(), errno);
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        const int error = errno;
        ::close(fd);
        throw FilesystemError("Cannot open", path_.string(), error);
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

int Directory::openFile(const std::string& name, int flags, mode_t mode,
                        struct stat* status) const {
    const int fd =
        ::openat(this->fd(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    // "Cannot open file" carries no reason: the library's callers know the text in that form.
    if (fd < 0) openFailed(this->fd(), name, "Cannot open file", path_ / name, errno, false);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FilesystemError("Not a regular file", (path_ / name).string(), 0);
    }
    if (status) *status = st;
    return fd;
}

std::string Directory::read(const std::string& name, std::size_t limit) const {
    // Checked on the descriptor that is read: the name may meanwhile stand for another file.
    struct stat st;
    const FdCloser file{openFile(name, O_RDONLY, 0, &st)};
    if (limit != 0 && static_cast<unsigned long long>(st.st_size) > limit)
        throw FilesystemError("File is too large", (path_ / name).string(), 0);
    // Never a part taken for the whole: the index and a change's record are judged by it.
    int error = 0;
    std::string content =
        readDescriptor(file.fd, limit, &error, static_cast<std::size_t>(st.st_size));
    if (error != 0) throw FilesystemError("Cannot read", (path_ / name).string(), error);
    if (limit != 0 && content.size() > limit)
        throw FilesystemError("File is too large", (path_ / name).string(), 0);
    return content;
}

void Directory::adopt(int fd) const {
    if (owner_.apply && allowed("fchown", path_) && ::fchown(fd, owner_.uid, owner_.gid) != 0) {
        // Best effort, like the mode: the file is usable by root either way.
    }
}

bool Directory::create(const std::string& name, const std::string& content,
                       bool syncDirectory) const {
    const int fd = allowed("create", path_ / name)
                       ? ::openat(this->fd(), name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode)
                       : -1;
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw FilesystemError("Cannot create", (path_ / name).string(), errno);
    }
    const FdCloser file{fd};
    if (allowed("fchmod", path_ / name)) ::fchmod(fd, kFileMode);
    adopt(fd);
    // Not known to be on disk: it must not be left behind.
    if (!writeAll(fd, content, path_ / name) || retryFsync(fd, path_ / name) != 0) {
        remove(name);
        throw FilesystemError("Cannot write", (path_ / name).string(), 0);
    }
    if (syncDirectory && !sync()) {
        const int error = errno;
        remove(name);
        throw FilesystemError("Cannot write", path_.string(), error);
    }
    return true;
}

std::string Directory::createUnique(const std::string& prefix, const std::string& content,
                                    bool syncDirectory) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = randomName(prefix);
        try {
            if (create(name, content, syncDirectory)) return name;
        } catch (const FilesystemError& e) {
            if (e.getOperation() != "Cannot create") throw;
            throw FilesystemError("mkstemp failed", (path_ / (prefix + "XXXXXXXX")).string(),
                                  e.getErrorNumber());
        }
    }
    throw FilesystemError("mkstemp failed", (path_ / (prefix + "XXXXXXXX")).string(), EEXIST);
}

bool Directory::replace(const std::string& name, const std::string& content,
                        const std::string& tempPrefix) const {
    // The new file's data is on disk before the rename makes it `name`; its own entry need not
    // be, the directory is flushed once the rename is done.
    const std::string temp = createUnique(tempPrefix, content, false);
    if (!rename(temp, *this, name)) {
        const int error = errno;
        remove(temp);
        throw FilesystemError("Cannot replace file", (path_ / name).string(), error);
    }
    // The rename has happened whether or not this succeeds: the caller decides what a failed
    // flush means.
    return sync();
}

bool Directory::remove(const std::string& name) const {
    return allowed("unlink", path_ / name) && ::unlinkat(fd(), name.c_str(), 0) == 0;
}

bool Directory::rename(const std::string& name, const Directory& target,
                       const std::string& newName) const {
    return allowed("rename", target.path_ / newName, path_, &name) &&
           ::renameat(fd(), name.c_str(), target.fd(), newName.c_str()) == 0;
}

void Directory::makeDirectory(const std::string& name, mode_t mode) const {
    const bool made = allowed("mkdir", path_ / name) && ::mkdirat(fd(), name.c_str(), mode) == 0;
    if (!made && errno != EEXIST)
        throw FilesystemError("Cannot create", (path_ / name).string(), errno);
    // Only what was made here gets the mode and the owner: a directory someone else put (or
    // renamed) there meanwhile is left as it is.
    if (!made) return;
    const Directory created = sub(name);
    if (allowed("fchmod", path_ / name)) ::fchmod(created.fd(), mode);
    adopt(created.fd());
    sync();
}

bool Directory::sync() const { return retryFsync(fd(), path_, "fsync-directory") == 0; }

bool Directory::link(const std::string& name, const Directory& target,
                     const std::string& newName) const {
    return allowed("link", target.path_ / newName, path_, &name) &&
           ::linkat(fd(), name.c_str(), target.fd(), newName.c_str(), 0) == 0;
}

void Directory::setFaultHook(FaultHook hook) { faultHook = hook; }

}  // namespace key
}  // namespace velmora
