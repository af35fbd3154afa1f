// Lock files opened without following a link or blocking on a FIFO, and the fcntl record locks
// taken on them.
#include "key/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key/errors.h"
#include "key/file_ops.h"

namespace velmora {
namespace key {

void LockFile::FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int LockFile::FileHandle::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void LockFile::FileHandle::reset(int fd) {
    close();
    fd_ = fd;
}

namespace {

constexpr int kLockFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kLockMode = 0660;

// Opens (creating it with mode 0660 when missing) the lock file `name` relative to `dirFd`.
// Non-blocking, so that a FIFO planted in its place cannot hang the opening; then it must be a
// regular file. Close-on-exec: a lock must not outlive this program in an image it execs.
int openLockFile(int dirFd, const std::string& name, const std::string& path,
                 const Directory* dir) {
    int fd = ::openat(dirFd, name.c_str(), kLockFlags | O_CREAT | O_EXCL, kLockMode);
    if (fd >= 0) {
        // The mode is not left to the umask: every member of the group takes this lock.
        ::fchmod(fd, kLockMode);
        if (dir) dir->adopt(fd);
    } else if (errno == EEXIST) {
        fd = ::openat(dirFd, name.c_str(), kLockFlags);
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) throw FilesystemError("Refusing a symbolic link", path, 0);
        throw FilesystemError("Cannot create", path, error);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FilesystemError("Not a regular file", path, 0);
    }
    return fd;
}

}  // namespace

LockFile::LockFile(const std::string& path, bool wait, bool exclusive) : path_(path) {
    lock(openLockFile(AT_FDCWD, path_, path_, nullptr), wait, exclusive);
}

LockFile::LockFile(const Directory& dir, const std::string& name, bool wait, bool exclusive)
    : path_((dir / name).string()) {
    lock(openLockFile(dir.fd(), name, path_, &dir), wait, exclusive);
}

void LockFile::lock(int fd, bool wait, bool exclusive) {
    FileHandle handle(fd);
    struct flock request = {};
    request.l_type = exclusive ? F_WRLCK : F_RDLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    while (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &request) == -1) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EACCES) throw Locked(path_ + ": locked");
        if (error == EDEADLK) throw Deadlock(path_ + ": deadlock");
        throw FilesystemError("Lock() failed", path_, error);
    }
    handle_.reset(handle.release());
}

LockFile::~LockFile() = default;

namespace {

// Asks who holds a lock on `path`: the holder's pid, or 0. `refuse` raises what plain asking
// reads as "nobody".
int askLockHolder(int dirFd, const std::string& name, const std::string& path, bool refuse) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (!refuse || error == ENOENT) return 0;
        if (error == ELOOP) throw FilesystemError("Not a regular file", path, 0);
        throw FilesystemError("Cannot open", path, error);
    }
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        if (refuse) throw FilesystemError("Cannot open", path, errno);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        if (refuse) throw FilesystemError("Not a regular file", path, 0);
        return 0;
    }
    struct flock query = {};
    query.l_type = F_RDLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    if (::fcntl(fd, F_GETLK, &query) != 0) {
        if (refuse) throw FilesystemError("Cannot lock", path, errno);
        return 0;
    }
    return query.l_type != F_UNLCK ? query.l_pid : 0;
}

}  // namespace

int lockHolderPid(const std::string& path) { return askLockHolder(AT_FDCWD, path, path, false); }

int lockHolderPidOrRefuse(const std::string& path) {
    return askLockHolder(AT_FDCWD, path, path, true);
}

int lockHolderPidOrRefuse(int dirFd, const std::string& name, const std::string& shown) {
    return askLockHolder(dirFd, name, shown, true);
}

}  // namespace key
}  // namespace velmora
