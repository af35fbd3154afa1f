// Path-based file primitives: each write flushes the file, and then its directory, before it
// returns (a failed directory flush is not reported).
#include "key/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <ios>
#include <ostream>

#include "key/errors.h"
#include "key/make_temp.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

// Turns paths and open descriptors into whole-file reads and durable writes. The three content
// writers share one order: set the mode, write, flush the descriptor, then flush the directory
// holding the name. renameFile and removeFile flush nothing, so a caller needing the change to
// survive a power loss calls syncDirectory itself. Modes are set again after creation because the
// umask can clear bits of the one passed to open.
constexpr mode_t kFileMode = 0660;

// A signal can interrupt the flush, which is then repeated; other failures leave errno for the
// caller to report.
int retryFsync(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

// write may take only part of the data: of 10 bytes it can accept 4, and the next round starts at
// byte 4 with 6 left. On failure writeError gets errno, or 0 when write returned 0 and set none;
// on success it is left untouched.
bool writeDescriptor(int fd, const std::string& content, int* writeError) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (writeError) *writeError = written < 0 ? errno : 0;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool syncDirectory(const fs::path& dir) {
    // The parent path of a bare file name is empty and stands for the current directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = retryFsync(fd) == 0;
    ::close(fd);
    return ok;
}

void replaceFile(const fs::path& target, const std::string& content, const std::string& pattern,
                 mode_t mode) {
    const fs::path dir = target.parent_path();
    // The temporary file lies in the target's own directory because rename cannot cross
    // filesystems. Readers of the target see the old content or the new, never a mixture.
    MakeTemp temp(dir / pattern);
    temp.removeOnDestroy = true;
    const std::string tempName = temp.name;
    if (::fchmod(temp.fd, mode) != 0) throw FilesystemError("chmod() failed", tempName, errno);
    // Written on the descriptor, so that a failure keeps its reason (a full disk, a file size
    // limit). The data must be on disk before the rename makes it the target, or a power loss
    // can leave an empty target behind.
    int writeError = 0;
    if (!writeDescriptor(temp.fd, content, &writeError))
        throw FilesystemError("Cannot write", tempName, writeError);
    if (retryFsync(temp.fd) != 0) throw FilesystemError("Cannot write", tempName, errno);
    temp.stream->close();
    if (temp.stream->fail()) throw FilesystemError("Cannot write", tempName, 0);
    if (::rename(tempName.c_str(), target.c_str()) != 0)
        throw FilesystemError("Cannot replace file", target.string(), errno);
    // After the rename the temporary name is no longer ours, so the destructor must not unlink it.
    temp.removeOnDestroy = false;
    syncDirectory(dir);
}

std::string createUniqueFile(const fs::path& pattern, const std::string& content) {
    MakeTemp temp(pattern);
    ::fchmod(temp.fd, kFileMode);
    temp.stream->write(content.data(), static_cast<std::streamsize>(content.size()));
    temp.stream->flush();
    if (retryFsync(temp.fd) != 0) {
        // Not known to be on disk: it must not be left behind as a key file.
        temp.removeOnDestroy = true;
        throw FilesystemError("Cannot write", temp.name, 0);
    }
    temp.stream->close();
    syncDirectory(pattern.parent_path());
    return temp.name;
}

void writeFileInPlace(const fs::path& path, const std::string& content) {
    // Truncates and rewrites the existing file, so its other hard links show the new content too;
    // replaceFile instead gives the name a new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    // Reported as a stream reports a file it could not open.
    if (fd < 0) throw std::ios_base::failure("Cannot open " + path.string());
    impl::OFstream stream(fd);
    ::fchmod(fd, kFileMode);
    try {
        // Makes a failed write, flush or close throw, so that all three end in the handler below,
        // which reports error 0.
        stream.exceptions(std::ios_base::badbit | std::ios_base::failbit);
        stream.write(content.data(), static_cast<std::streamsize>(content.size()));
        stream.flush();
        if (retryFsync(fd) != 0) throw FilesystemError("Cannot write", path.string(), 0);
        stream.close();
    } catch (const std::ios_base::failure&) {
        throw FilesystemError("Cannot write", path.string(), 0);
    }
    syncDirectory(path.parent_path());
}

BackupMove moveToBackup(const fs::path& source, const fs::path& backupDir) {
    // Creates an empty file to reserve a unique name, which the rename then replaces in one step.
    // If the rename fails, the name returned is that of the empty file and moved is false.
    MakeTemp placeholder(backupDir / "keyXXXXXXXX");
    const bool moved = ::rename(source.c_str(), placeholder.name.c_str()) == 0;
    ::chmod(placeholder.name.c_str(), kFileMode);
    // Both directories changed: the backup must be on disk before the index forgets the key.
    syncDirectory(backupDir);
    syncDirectory(source.parent_path());
    return BackupMove{fs::path(placeholder.name).filename().string(), moved};
}

FdCloser::~FdCloser() {
    if (fd >= 0) ::close(fd);
}

std::string readDescriptor(int fd, std::size_t limit, int* readError, std::size_t expected) {
    if (readError) *readError = 0;
    std::string content;
    // A size beyond the limit skips the presized buffer, so an oversized file is not allocated in
    // full.
    if (expected != 0 && (limit == 0 || expected <= limit)) {
        // The spare byte reveals growth: with expected 100, a read that brings 101 bytes fills the
        // buffer and goes on to the loop below, while exactly 100 returns without another read.
        content.resize(expected + 1);
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = ::read(fd, &content[have], content.size() - have);
            if (n > 0) {
                have += static_cast<std::size_t>(n);
                if (have == expected) break;        // all that fstat saw: the end
                if (have == content.size()) break;  // grown since: read on below
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                if (readError) *readError = errno;
                content.resize(have);
                return content;
            }
        }
        content.resize(have);
        if (have <= expected) return content;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            // Content longer than the limit tells the caller it was exceeded; the excess can reach
            // a whole buffer.
            if (limit != 0 && content.size() > limit) return content;
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            if (readError) *readError = errno;
            return content;
        }
    }
}

std::string readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FilesystemError("Cannot open file", path, 0);
    const std::string content = readDescriptor(fd);
    ::close(fd);
    return content;
}

// Accepts a single path component, so that joining it to a directory cannot lead elsewhere. The
// explicit length 2 keeps the NUL in the search set; without it only the slash would be looked
// for.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Follows symbolic links: a dangling one counts as absent, as does a path that stat cannot reach
// for lack of permission.
bool pathExists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool removeFile(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

bool renameFile(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// An existing directory is no error and gets the mode too.
void makeDirectory(const fs::path& dir, unsigned mode) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), mode);
}

// Entries carry the dir prefix, come in no particular order and leave out "." and "..". A
// directory that cannot be read throws.
std::vector<fs::path> listDirectory(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir), end; it != end; ++it) entries.push_back(it->path());
    return entries;
}

// A symbolic link to a regular file counts as regular, since stat looks at its target.
bool isRegular(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace key
}  // namespace velmora
