// Inter-process record locks (fcntl) on a lock file, and who holds one.
#pragma once

#include <stdexcept>
#include <string>

#include "key/directory.h"

namespace velmora {
namespace key {

// An advisory lock: a POSIX record lock on the first byte of a lock file. Record locks (not
// flock) because they are what the panel's other tools take on the same files; they belong to
// the process, so two LockFile objects of one process never block each other.
class LockFile {
  public:
    class Locked : public std::runtime_error {
      public:
        explicit Locked(const std::string& message) : std::runtime_error(message) {}
    };
    class Deadlock : public std::runtime_error {
      public:
        explicit Deadlock(const std::string& message) : std::runtime_error(message) {}
    };

    // Owns the descriptor of the open lock file; the lock lives as long as it is open.
    class FileHandle {
      public:
        explicit FileHandle(int fd = -1) : fd_(fd) {}
        FileHandle(const FileHandle&) = delete;
        FileHandle& operator=(const FileHandle&) = delete;
        ~FileHandle() { close(); }
        void close();
        int get() const { return fd_; }
        // Hands the descriptor over; the handle no longer closes it.
        int release();
        // Takes over `fd`, closing the one held before.
        void reset(int fd);

      private:
        int fd_;
    };

    // Returns only with the lock held. `wait` blocks until it is granted; without it a
    // conflicting lock raises Locked at once.
    // The lock file is created with mode 0660 when it is missing; a symbolic link, a FIFO or
    // anything else that is not a regular file is refused.
    LockFile(const std::string& path, bool wait, bool exclusive);
    // The lock file `name` inside `dir`, reached without following a link.
    LockFile(const Directory& dir, const std::string& name, bool wait, bool exclusive);
    virtual ~LockFile();

    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    const std::string& getPath() const { return path_; }
    FileHandle& getHandle() { return handle_; }

  private:
    void lock(int fd, bool wait, bool exclusive);

    std::string path_;
    FileHandle handle_;
};

// The process id of a process that holds a record lock anywhere in the file at `path` that a
// read lock of the whole file would conflict with; 0 when there is none or the file cannot be
// opened or asked. A process never sees its own locks. A link or anything else that is not a
// regular file is not asked (0).
int lockHolderPid(const std::string& path);
// The same where "cannot tell" must not read as "nobody": 0 only when no process holds a lock
// or the file does not exist; FilesystemError when it exists but cannot be opened, is not a
// regular file ("Not a regular file: PATH") or cannot be asked.
int lockHolderPidOrRefuse(const std::string& path);
// The same for the file `name` of the directory open as `dirFd` (its path, for messages, is
// `shown`): nothing on the way there is followed.
int lockHolderPidOrRefuse(int dirFd, const std::string& name, const std::string& shown);

}  // namespace key
}  // namespace velmora
