// A directory reached only through its descriptor: the file primitive every repository change
// goes through, and the test hook that sees each of its steps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace key {

// `prefix` followed by 8 random letters and digits.
std::string randomName(const std::string& prefix);

// A directory opened once and then reached only through its descriptor. Every name used inside
// it is a single component opened without following a symbolic link, so whoever may change the
// directory cannot send an operation elsewhere by planting a link or renaming a parent: a link
// is refused with FilesystemError "Refusing a symbolic link: PATH".
//
// A process running as root gives what it creates inside to the owner of the directory it
// opened first (`open`), so root never leaves a file there that the owner cannot change.
class Directory {
  public:
    Directory() = default;

    // Opens `path` (its last component must not be a symbolic link).
    static Directory open(const boost::filesystem::path& path);

    bool isOpen() const { return static_cast<bool>(fd_); }
    int fd() const;
    const boost::filesystem::path& path() const { return path_; }
    boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // The directory `name` inside this one.
    Directory sub(const std::string& name) const;

    // True when an entry `name` exists, whatever its type (a link is not followed).
    bool exists(const std::string& name) const;
    // True when `name` is a regular file (a link is not one).
    bool isRegular(const std::string& name) const;
    // True when `name` is a directory (a link is not one).
    bool isDirectory(const std::string& name) const;
    // The status of the entry `name` (a link is not followed); false when there is none.
    bool status(const std::string& name, struct stat* status) const;
    // The names of the entries, in the order the directory lists them ("." and ".." left out).
    std::vector<std::string> list() const;

    // Opens the regular file `name` with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added);
    // anything else (a link, a FIFO, a device) is refused. The caller owns the descriptor; the
    // file's status goes to `status` when given.
    int openFile(const std::string& name, int flags, mode_t mode = 0,
                 struct stat* status = nullptr) const;
    // The whole content of the regular file `name`: FilesystemError "Cannot open file". With a
    // `limit`, a file larger than that is refused ("File is too large") unread.
    std::string read(const std::string& name, std::size_t limit = 0) const;

    // Creates the file `name` holding `content`, mode 0660, its data and its directory entry on
    // disk; false when `name` exists. A failed write removes it and raises FilesystemError
    // "Cannot write".
    // Without `syncDirectory` only the data is flushed: the caller flushes the directory.
    bool create(const std::string& name, const std::string& content,
                bool syncDirectory = true) const;
    // Creates a file holding `content` under a new name "PREFIX" + 8 random characters, mode
    // 0660, its data and its directory entry on disk; returns the name. A failed write removes
    // it and raises FilesystemError "Cannot write".
    std::string createUnique(const std::string& prefix, const std::string& content,
                             bool syncDirectory = true) const;
    // Replaces `name` by a file holding `content` through a new file and a rename, both on disk
    // before it returns: readers see the whole old or the whole new file.
    // False when the directory could not be flushed after the rename (the file is replaced).
    bool replace(const std::string& name, const std::string& content,
                 const std::string& tempPrefix) const;
    // Removes the entry `name` (a link itself, never its target); false when that failed.
    bool remove(const std::string& name) const;
    // Renames `name` to `newName` in `target`; false when that failed.
    bool rename(const std::string& name, const Directory& target, const std::string& newName) const;
    // A second name `newName` in `target` for the file `name` (a hard link); false when that
    // failed.
    bool link(const std::string& name, const Directory& target, const std::string& newName) const;
    // Creates the directory `name` with `mode` (given by fchmod, past the umask); one that is
    // there already is left as it is.
    void makeDirectory(const std::string& name, mode_t mode) const;
    // Flushes the directory's entries to disk; false when that failed.
    bool sync() const;

    // For tests: one step that changes the file system. `operation` is "create", "write",
    // "fsync", "fsync-directory", "rename", "link", "unlink", "mkdir", "fchmod" or "fchown";
    // `path` is what it changes (for "rename" and "link", the new name), `source` the old name
    // of a "rename" or "link" (empty otherwise), `data` the bytes of a "write" (else nullptr).
    struct FileStep {
        const char* operation;
        std::string path;
        std::string source;
        const std::string* data;
    };
    // The hook's answer that makes a flush report success without flushing; any other step
    // goes ahead as with 0.
    static constexpr int kSkipStep = -1;
    // For tests: asked before every step. 0 lets it happen; an error number fails it with that
    // error (any other negative answer with EINVAL); the hook may also end the process, as a
    // crash there would.
    using FaultHook = int (*)(const FileStep& step);
    static void setFaultHook(FaultHook hook);

    // Gives a descriptor this process created inside the directory to the directory's owner
    // when the process runs as root (see above); nothing otherwise.
    void adopt(int fd) const;

  private:
    struct Owner {
        bool apply = false;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    Directory(std::shared_ptr<const int> fd, boost::filesystem::path path, Owner owner)
        : fd_(std::move(fd)), path_(std::move(path)), owner_(owner) {}

    std::shared_ptr<const int> fd_;
    boost::filesystem::path path_;
    Owner owner_;
};

}  // namespace key
}  // namespace velmora
