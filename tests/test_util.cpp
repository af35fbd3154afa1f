// Temporary directories, whole-file reads and writes, and limits for tests.
#include "tests/test_util.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora {
namespace testing {

namespace fs = boost::filesystem;

// Gives tests real operating system behaviour to work against: temporary trees, preserved time
// stamps, open events, immutable files, forked children, pipes and lock waits. Failed setup mostly
// throws std::runtime_error, while setImmutable and waitUntilBlockedOnLock answer false. Cleanup
// of a temporary tree relies on setImmutable, and the file size limit is set inside a Child so
// that the test process keeps its own.
TempDir::TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvkey-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    boost::system::error_code ignored;
    for (fs::recursive_directory_iterator it(path_, ignored), end; it != end;
         it.increment(ignored)) {
        // An entry left immutable by a test would make remove_all fail, so the flag is cleared
        // throughout the tree first.
        setImmutable(it->path(), false);
    }
    fs::remove_all(path_, ignored);
}

std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out a failed write, such as one past a size limit; the stream's
    // destructor would swallow it.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void rewriteKeepingStamp(const fs::path& path, const std::string& text) {
    struct stat before;
    if (::stat(path.c_str(), &before) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    if (static_cast<std::size_t>(before.st_size) != text.size())
        throw std::runtime_error("a rewrite in place must keep the size of " + path.string());
    writeText(path, text);
    // utimensat expects the access time first, then the modification time. The inode's change time
    // still moves.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the times of " + path.string());
}

std::string readText(const fs::path& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

OpenWatch::OpenWatch(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN) < 0)
        throw std::runtime_error("cannot watch " + directory.string());
}

OpenWatch::~OpenWatch() { ::close(fd_); }

std::set<std::string> OpenWatch::opened() const {
    std::set<std::string> names;
    // The events are read through a cast pointer, so the buffer needs their alignment.
    alignas(struct inotify_event) char buffer[65536];
    ssize_t length;
    // The descriptor is non-blocking: read fails once the queue is empty, which ends the loop
    // instead of hanging.
    while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(at);
            // An event about the watched directory itself carries no name.
            if (event->len > 0) names.insert(event->name);
            at += sizeof(struct inotify_event) + event->len;
        }
    }
    return names;
}

bool setImmutable(const fs::path& path, bool on) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that the file's other attributes survive the change.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// The child never leaves this constructor: _exit skips the exit handlers and stream buffers
// inherited from the parent. Status 99 marks an exception that escaped the body.
Child::Child(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 99;
        }
        ::_exit(status);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Marks the child as reaped, so the destructor does not signal a process id that may be in use
    // again. Call wait() once only, as waitpid takes -1 to mean any child.
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int withFileSizeLimit(unsigned long limit, const std::function<int()>& body) {
    Child child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child. Status 50 reports that the limit could not be set.
        const struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 50;
        return body();
    });
    return child.wait();
}

Signal::Signal() {
    // Close-on-exec keeps programs started by a test from holding the write end open, which would
    // hide the end of the pipe.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

Signal::~Signal() {
    closeRead();
    closeWrite();
}

void Signal::notify(char c) {
    if (::write(fds_[1], &c, 1) != 1) throw std::runtime_error("notify failed");
}

// End of file arrives only when every copy of the write end is closed, so after a fork the reading
// side must call closeWrite() on its own copy.
char Signal::waitFor() {
    char c = '\0';
    ssize_t n;
    do {
        n = ::read(fds_[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? c : '\0';
}

void Signal::closeRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // The -1 makes a second close harmless, as when the destructor follows an explicit call.
    fds_[0] = -1;
}

void Signal::closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
}

bool waitUntilBlockedOnLock(pid_t pid) {
    // The spaces on both sides keep process 12 from matching 123.
    const std::string needle = " " + std::to_string(pid) + " ";
    // 2000 attempts with 5 ms pauses make about ten seconds.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            // The kernel marks a waiting request with "->"; a lock already held has no arrow.
            if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace testing
}  // namespace velmora
