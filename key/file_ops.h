// File primitives by path: whole-file and bounded descriptor reads; writes that are on disk when
// they return (replacement, unique files, in-place writes, moves into backup/); and the small
// checks and steps on names and directories (plain names, exists, remove, rename, list, flush).
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

namespace velmora {
namespace key {

// The ways the repository writes its files. Each one leaves the file's data and its directory
// entry on disk before it returns, so an index written afterwards never names a file that a
// power loss could take away.

// Replaces `target` by a file holding `content`, through a temporary file created from
// `pattern` in the same directory and a rename: readers see the whole old or the whole new file.
// The new file has mode `mode`. The rename replaces a link at `target`, never follows it.
void replaceFile(const boost::filesystem::path& target, const std::string& content,
                 const std::string& pattern, mode_t mode = 0660);

// Creates a file holding `content` under a unique name made from `pattern` and returns its full
// path. A failed write is not reported here: the caller reads the file back.
std::string createUniqueFile(const boost::filesystem::path& pattern, const std::string& content);

// Writes `content` to `path` in place (created or truncated), mode 0660. A file that cannot be
// opened raises std::ios_base::failure; a failed write, FilesystemError "Cannot write".
void writeFileInPlace(const boost::filesystem::path& path, const std::string& content);

// Where moveToBackup put a file.
struct BackupMove {
    std::string name;  // last component of the backup's name
    bool moved;        // false: the rename failed and the backup is an empty placeholder
};

// Moves `source` into `backupDir` under a unique name.
BackupMove moveToBackup(const boost::filesystem::path& source,
                        const boost::filesystem::path& backupDir);

// Owns a descriptor for the length of one step: closed when it goes.
struct FdCloser {
    int fd;
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser();
};

// What can be read from `fd` to its end; with a `limit`, no more than one byte past it (so that
// the caller sees it is over). A read error ends the content where it stopped, as a stream copy
// does; with `readError` its error number is stored there (0 when there was none).
// `expected`, when not 0, is the size fstat gave for a regular file: the content is read into
// a buffer of that size and one byte more, and reading exactly that many bytes ends it without
// the further read that would find the end (the file is taken as it was when fstat looked).
std::string readDescriptor(int fd, std::size_t limit = 0, int* readError = nullptr,
                           std::size_t expected = 0);

// Writes all of `content` to `fd`, EINTR retried. False when a write failed; with `writeError`
// its error number is stored there (0 when a write wrote nothing).
bool writeDescriptor(int fd, const std::string& content, int* writeError = nullptr);

// The whole content of a file; FilesystemError "Cannot open file" when it cannot be opened.
std::string readFile(const std::string& path);

// True when the path (links followed) is a regular file; false otherwise, errors included.
bool isRegular(const boost::filesystem::path& path);

// True for a name that may be joined to a directory as one component: not empty, not "." or
// "..", no "/" and no NUL. Names from key documents and from the index must pass it before they
// become paths.
bool isPlainFileName(const std::string& name);

bool pathExists(const boost::filesystem::path& path);
// Removes a file; false when that failed (callers that only clean up ignore it).
bool removeFile(const boost::filesystem::path& path);
// Renames a file; false when that failed.
bool renameFile(const boost::filesystem::path& from, const boost::filesystem::path& to);
// Creates a directory and gives it `mode` (the mode change may fail silently); the file-system
// library's error when it cannot be created.
void makeDirectory(const boost::filesystem::path& dir, unsigned mode);
// The entries of a directory in the order it lists them.
std::vector<boost::filesystem::path> listDirectory(const boost::filesystem::path& dir);

// Flushes a directory's entries to disk; false when that failed.
bool syncDirectory(const boost::filesystem::path& dir);

}  // namespace key
}  // namespace velmora
