#include "key/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "key/errors.h"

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

LockFile::LockFile(const std::string& path, bool wait, bool exclusive) : path_(path) {
    // Close-on-exec: a lock must not outlive this program in an image it execs.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (fd < 0) throw FilesystemError("Cannot create", path_, errno);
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

int lockHolderPid(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock query = {};
    query.l_type = F_RDLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    const bool asked = ::fcntl(fd, F_GETLK, &query) == 0;
    ::close(fd);
    return asked && query.l_type != F_UNLCK ? query.l_pid : 0;
}

}  // namespace key
}  // namespace velmora
