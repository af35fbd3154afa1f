// What a power loss may leave of a repository's files: the file-system steps the library takes,
// as its test hook reports them, replayed on a model of the disk under two rules of persistence.
//
// Model A: per directory, the entries changed since its last flush persist as any prefix of
// those changes, in order; a file's data not flushed is lost.
// Model B: any subset of a directory's unflushed changes persists, in order; a file's unflushed
// data persists as a prefix cut at any 4 KiB boundary, whole, or as zeros of its full size.
//
// In both, a rename from one directory into another persists whole or not at all (a file is
// never in both or in neither); it is one of the unflushed changes of both directories, and
// only a flush of the directory that receives the name puts it on disk. A hard link is a change
// of the directory that receives the name. A flush that fails or a disk that acknowledges a
// flush it has not done are outside both models.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace testing {

// A tree of directories and files, as on disk or as processes see it. Paths are relative to
// its top ("" is the top itself); files are numbered so that two names of one file show.
struct FileTree {
    std::set<std::string> directories;
    std::map<std::string, int> names;  // path → file
    std::map<int, std::string> data;   // file → bytes

    // Every name with its bytes: equal for trees that hold the same, however numbered.
    std::string content() const;
};

// The tree under `dir` (directories and regular files; anything else is refused).
FileTree readTree(const boost::filesystem::path& dir);
// Makes `tree` at `dir`, which must not exist; two names of one file become hard links.
void writeTree(const FileTree& tree, const boost::filesystem::path& dir);

// One file-system step of the library, its paths relative to the recorded tree (a path outside
// it stays absolute).
struct RecordedStep {
    std::string operation, path, source, data;
    std::string describe() const;
};

// Records the steps the library takes while it lives (one recorder at a time).
class StepRecorder {
  public:
    // Asked about every flush with the steps recorded before it; a flush for which it answers
    // true is made a no-op that reports success, and is left out of the record: the library
    // believes it is on disk, the model does not.
    using SkipRule =
        std::function<bool(const RecordedStep& flush, const std::vector<RecordedStep>& before)>;

    explicit StepRecorder(const boost::filesystem::path& root, SkipRule skip = nullptr);
    ~StepRecorder();
    StepRecorder(const StepRecorder&) = delete;
    StepRecorder& operator=(const StepRecorder&) = delete;

    const std::vector<RecordedStep>& steps() const { return steps_; }
    // What the library's hook answers for `step` (its paths still absolute): 0 once recorded,
    // or the answer that skips a flush.
    int observe(RecordedStep step);

  private:
    std::string relative(const std::string& path) const;

    std::string root_;
    SkipRule skip_;
    std::vector<RecordedStep> steps_;
};

enum class PersistenceModel { A, B };
const char* nameOf(PersistenceModel model);

// The disk under a series of steps: what processes see, and what a power loss may leave.
class PowerLoss {
  public:
    explicit PowerLoss(FileTree onDisk);

    // Takes the next step. A step the model does not know (a new directory, a write over data,
    // a path outside the tree) raises std::runtime_error.
    void take(const RecordedStep& step);
    // What processes see now.
    const FileTree& seen() const { return seen_; }

    // Gives `visit` every tree `model` lets a power loss leave now. Where that makes more than
    // `cap` combinations, `cap` of them are drawn with `random` instead; returns true then.
    bool states(PersistenceModel model, std::size_t cap, std::mt19937& random,
                const std::function<void(const FileTree&)>& visit) const;

  private:
    struct Change {
        enum Kind { Create, Link, Rename, Unlink } kind;
        int file;
        std::string from, to;
        std::vector<std::string> dirs;  // whose unflushed changes it is among
        std::string flushedBy;          // the directory whose flush puts it on disk
        bool durable = false;
    };
    struct File {
        std::string flushed;  // the bytes on disk
        std::string written;  // the bytes last written, kept after its last name goes
        bool dirty = false;   // written since its last flush
    };
    FileTree treeOf(const std::vector<bool>& chosen, const std::vector<std::string>& bytes,
                    const std::vector<int>& dirtyFiles) const;

    FileTree onDisk_;
    FileTree seen_;
    std::map<int, File> files_;
    std::vector<Change> changes_;
    int nextFile_;
};

}  // namespace testing
}  // namespace velmora
