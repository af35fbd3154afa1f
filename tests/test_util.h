// Small helpers of every test: temporary directories, file texts, immutable files, limits.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <functional>
#include <set>
#include <string>

namespace velmora {
namespace testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    boost::filesystem::path path_;
};

// The message of the std::exception that `f` throws, or "no error".
std::string messageOf(const std::function<void()>& f);

void writeText(const boost::filesystem::path& path, const std::string& text);
std::string readText(const boost::filesystem::path& path);
// Rewrites the file in place (same inode) with `text`, which must have the file's size, and
// puts its modification and access times back: the file looks unchanged to anything but its
// content.
void rewriteKeepingStamp(const boost::filesystem::path& path, const std::string& text);

// The names of the files of a directory that any process opened since the watch began (an
// inotify watch).
class OpenWatch {
  public:
    explicit OpenWatch(const boost::filesystem::path& directory);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // The names opened since the last call (or the watch's start).
    std::set<std::string> opened() const;

  private:
    int fd_;
};

// Sets or clears the immutable attribute: the way to make a directory refuse writes even to
// root. Returns false where the file system does not support it.
bool setImmutable(const boost::filesystem::path& path, bool on);

// A forked child running `body`; its exit status is body's result. The destructor kills and
// reaps a child that is still running.
class Child {
  public:
    explicit Child(const std::function<int()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child; its exit status, or 128 + the signal that ended it.
    int wait();

  private:
    pid_t pid_;
};

// Runs `body` in a child process whose files may not grow beyond `limit` bytes, so that writes
// fail even for root; returns the body's result (its exit status).
int withFileSizeLimit(unsigned long limit, const std::function<int()>& body);

// A pipe for telling a child or the parent that a step happened.
class Signal {
  public:
    Signal();
    ~Signal();
    void notify(char c = 'x');
    // Blocks for the next byte; '\0' when the other side closed it.
    char waitFor();
    int writeFd() const { return fds_[1]; }
    void closeRead();
    void closeWrite();

  private:
    int fds_[2];
};

// True once /proc/locks shows process `pid` waiting for a record lock; gives up after a few
// seconds so a broken test cannot hang.
bool waitUntilBlockedOnLock(pid_t pid);

}  // namespace testing
}  // namespace velmora
