// Which programs of a repository's handler directory run, checked on what is opened.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

#include "key/directory.h"
#include "run/forkexec.h"

namespace velmora {
namespace key {

// One entry of a handler directory and what a notice does with it.
struct HandlerEntry {
    enum Verdict { Runs, Skipped, Refused };
    std::string name;
    Verdict verdict = Runs;
    std::string reason;  // why it is skipped or refused; empty when it runs
};

// A handler program opened for execution: an O_PATH descriptor of the file that passed the
// checks, numbered above 2. Running it executes that descriptor, so a rename of the directory
// or of the file after the check changes nothing about what runs.
class HandlerProgram {
  public:
    HandlerProgram(int fd, boost::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~HandlerProgram();
    HandlerProgram(HandlerProgram&& other) noexcept : fd_(other.fd_), path_(other.path_) {
        other.fd_ = -1;
    }
    HandlerProgram(const HandlerProgram&) = delete;
    HandlerProgram& operator=(const HandlerProgram&) = delete;
    HandlerProgram& operator=(HandlerProgram&&) = delete;

    int fd() const { return fd_; }
    // The path it was found at: its argument zero and the name in its errors.
    const boost::filesystem::path& path() const { return path_; }

  private:
    int fd_;
    boost::filesystem::path path_;
};

// A repository's handler directory, opened once per notice. Only the repository's owner (or
// root) decides what runs there, as OpenSSH's StrictModes, cron and run-parts have it:
// - the directory must be a real directory, owned by the owner of the repository directory or
//   by root, and writable by neither its group nor others; otherwise nothing runs
//   ("Refusing handler directory PATH: REASON");
// - its entries are taken sorted by name; names that run-parts would skip (anything but
//   letters, digits, "_" and "-": "h~", "h.dpkg-old", dot files) and entries that are not
//   regular files are skipped without a word;
// - a regular file runs when it is owned by the repository's owner or root, writable by
//   neither group nor others, and executable by the account the handlers run as; otherwise it
//   is refused ("Refusing handler restart/NAME: writable by group qvkey-data").
class HandlerDirectory {
  public:
    // Opens the handler directory `dir`, which lies in its repository directory (its parent).
    // Raises std::runtime_error (FilesystemError when it cannot be opened) when nothing in it
    // may run.
    static HandlerDirectory open(const boost::filesystem::path& dir);

    // Every entry with its verdict as the directory stands now, sorted by name.
    std::vector<HandlerEntry> entries() const;
    // The names a notice tries in order: those that run and those it refuses.
    std::vector<std::string> candidates() const;
    // Opens the program `name` and checks the file it opened; std::runtime_error
    // "Refusing handler restart/NAME: REASON" when it may not run.
    HandlerProgram openProgram(const std::string& name) const;

    // The account and group that own the repository directory.
    uid_t ownerUid() const { return ownerUid_; }
    gid_t ownerGid() const { return ownerGid_; }
    const boost::filesystem::path& path() const { return dir_.path(); }

    // For tests: called with a program's name after it passed its checks, before it runs.
    using CheckedHook = void (*)(const std::string& name);
    static void setCheckedHook(CheckedHook hook);
    static CheckedHook checkedHook();

  private:
    HandlerDirectory(Directory dir, uid_t ownerUid, gid_t ownerGid, run::Identity runner)
        : dir_(std::move(dir)), ownerUid_(ownerUid), ownerGid_(ownerGid), runner_(runner) {}
    // Why a file with status `st` may not run; empty when it may.
    std::string refusal(const struct stat& st) const;

    Directory dir_;
    uid_t ownerUid_;
    gid_t ownerGid_;
    // Who the handlers run as: the caller, or the repository's owner when the caller is root.
    run::Identity runner_;
};

// True for a name that run-parts would run: letters, digits, "_" and "-" only.
bool isHandlerName(const std::string& name);

}  // namespace key
}  // namespace velmora
