#include "key/directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key/errors.h"
#include "key/key_reader.h"
#include "key/random.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

constexpr mode_t kFileMode = 0660;

// Owns a descriptor for the length of one step.
struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

int retryFsync(int fd) {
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

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string randomSuffix() {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += kLetters[random::make_random(sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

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
    return Directory(std::make_shared<const int>(fd), path, owner);
}

int Directory::fd() const {
    if (!fd_) throw std::logic_error("Directory is not open");
    return *fd_;
}

Directory Directory::sub(const std::string& name) const {
    const int fd =
        ::openat(this->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) openFailed(this->fd(), name, "Cannot open", path_ / name, errno);
    return Directory(std::make_shared<const int>(fd), path_ / name, owner_);
}

bool Directory::exists(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Directory::isRegular(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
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

int Directory::openFile(const std::string& name, int flags, mode_t mode) const {
    const int fd =
        ::openat(this->fd(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    // "Cannot open file" carries no reason: the library's callers know the text in that form.
    if (fd < 0) openFailed(this->fd(), name, "Cannot open file", path_ / name, errno, false);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FilesystemError("Not a regular file", (path_ / name).string(), 0);
    }
    return fd;
}

std::string Directory::read(const std::string& name) const {
    const Closer file{openFile(name, O_RDONLY)};
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // A read error ends the content where it stopped, as a stream copy does.
            return content;
        }
    }
}

std::string Directory::readKeyDocument(const std::string& name) const {
    const Closer file{openFile(name, O_RDONLY)};
    return key::readKeyDocument(file.fd);
}

void Directory::adopt(int fd) const {
    if (owner_.apply && ::fchown(fd, owner_.uid, owner_.gid) != 0) {
        // Best effort, like the mode: the file is usable by root either way.
    }
}

std::string Directory::createUnique(const std::string& prefix, const std::string& content) const {
    std::string name;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        name = prefix + randomSuffix();
        fd = ::openat(this->fd(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0 && (errno != EEXIST || attempt > 100))
            throw FilesystemError("mkstemp failed", (path_ / (prefix + "XXXXXXXX")).string(),
                                  errno);
    }
    const Closer file{fd};
    ::fchmod(fd, kFileMode);
    adopt(fd);
    // Not known to be on disk: it must not be left behind.
    if (!writeAll(fd, content) || retryFsync(fd) != 0) {
        ::unlinkat(this->fd(), name.c_str(), 0);
        throw FilesystemError("Cannot write", (path_ / name).string(), 0);
    }
    sync();
    return name;
}

void Directory::replace(const std::string& name, const std::string& content,
                        const std::string& tempPrefix) const {
    const std::string temp = createUnique(tempPrefix, content);
    if (::renameat(fd(), temp.c_str(), fd(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(fd(), temp.c_str(), 0);
        throw FilesystemError("Cannot replace file", (path_ / name).string(), error);
    }
    // Syncing the directory after the fact is best effort: the rename has happened.
    sync();
}

bool Directory::remove(const std::string& name) const {
    return ::unlinkat(fd(), name.c_str(), 0) == 0;
}

bool Directory::rename(const std::string& name, const Directory& target,
                       const std::string& newName) const {
    return ::renameat(fd(), name.c_str(), target.fd(), newName.c_str()) == 0;
}

void Directory::makeDirectory(const std::string& name, mode_t mode) const {
    if (::mkdirat(fd(), name.c_str(), mode) != 0 && errno != EEXIST)
        throw FilesystemError("Cannot create", (path_ / name).string(), errno);
    const Directory made = sub(name);
    ::fchmod(made.fd(), mode);
    adopt(made.fd());
    sync();
}

bool Directory::sync() const { return retryFsync(fd()) == 0; }

}  // namespace key
}  // namespace velmora
