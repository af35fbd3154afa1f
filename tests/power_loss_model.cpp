// The recorded steps replayed on the disk model, and every tree each model allows.
#include "tests/power_loss_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "key/directory.h"
#include "tests/test_util.h"

namespace velmora {
namespace testing {

namespace fs = boost::filesystem;

namespace {

// Works out which directory trees a power cut may leave after a series of file operations.
// StepRecorder hooks into key::Directory and collects the steps with paths relative to its root.
// PowerLoss::take applies them in order, keeping apart what processes see, what data is flushed
// and which name changes are durable. From that, states() lists or samples the choices a model
// allows and passes the resulting trees to a callback. readTree and writeTree move trees between
// disk and memory, with hard links kept as names that share a file number.
constexpr std::size_t kBlock = 4096;

std::string parentOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string joined(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// Walks the directory recursively with one inode map for the whole tree, so hard links are
// recognised across directories too. If "a" and "b" share an inode and "c" does not, the names map
// to 1, 1 and 2, and data holds two entries. Inodes are compared without the device, so the tree
// has to lie on one file system.
void readInto(const fs::path& top, const std::string& relative, FileTree& tree,
              std::map<ino_t, int>& numbers) {
    tree.directories.insert(relative);
    std::vector<std::string> names;
    for (fs::directory_iterator it(top / relative), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    // Directory iteration has no fixed order; sorting makes the file numbers depend on the names
    // and links alone.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = joined(relative, name);
        // lstat does not follow symbolic links, so a link ends in the exception below instead of
        // being read as its target.
        struct stat st;
        if (::lstat((top / path).c_str(), &st) != 0)
            throw std::runtime_error("Cannot stat " + (top / path).string());
        if (S_ISDIR(st.st_mode)) {
            readInto(top, path, tree, numbers);
        } else if (S_ISREG(st.st_mode)) {
            const auto known = numbers.find(st.st_ino);
            const int file =
                known != numbers.end() ? known->second : static_cast<int>(numbers.size()) + 1;
            if (known == numbers.end()) {
                numbers.emplace(st.st_ino, file);
                tree.data[file] = readText(top / path);
            }
            tree.names[path] = file;
        } else {
            throw std::runtime_error("Neither a directory nor a regular file: " +
                                     (top / path).string());
        }
    }
}

// The library's hook has no context: the one recorder that is active.
StepRecorder* activeRecorder = nullptr;

// Passes the step to the active recorder and returns its answer, zero or kSkipStep, to the
// library. The recorder pointer must be set, which holds while the hook is installed. A step
// without data is recorded with an empty string.
int recordStep(const key::Directory::FileStep& step) {
    return activeRecorder->observe(
        {step.operation, step.path, step.source, step.data ? *step.data : std::string()});
}

}  // namespace

// Puts the tree into one text that can be compared. The byte count before the data keeps a file's
// contents from being mistaken for further entries. File numbers are left out, so two names of one
// file read the same as two files with equal bytes.
std::string FileTree::content() const {
    std::string text;
    for (const std::string& dir : directories) text += "dir " + dir + '\n';
    for (const auto& name : names) {
        const std::string& bytes = data.at(name.second);
        text += "file " + name.first + ' ' + std::to_string(bytes.size()) + '\n' + bytes + '\n';
    }
    return text;
}

FileTree readTree(const fs::path& dir) {
    FileTree tree;
    std::map<ino_t, int> numbers;
    readInto(dir, std::string(), tree, numbers);
    return tree;
}

void writeTree(const FileTree& tree, const fs::path& dir) {
    // Parents must come before their children, beginning with the empty path, which stands for
    // `dir` itself. The target must not exist yet, since create_directory returns false for a
    // directory that is already there.
    for (const std::string& sub : tree.directories) {
        if (!fs::create_directory(sub.empty() ? dir : dir / sub))
            throw std::runtime_error("Exists already: " + (dir / sub).string());
    }
    // Remembers the first name written for a file number; later names of that number become hard
    // links to it, so reading the tree back finds the same sharing.
    std::map<int, std::string> written;
    for (const auto& name : tree.names) {
        const fs::path path = dir / name.first;
        const auto first = written.find(name.second);
        if (first != written.end()) {
            if (::link((dir / first->second).c_str(), path.c_str()) != 0)
                throw std::runtime_error("Cannot link " + path.string());
            continue;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        const std::string& bytes = tree.data.at(name.second);
        // fchmod sets the mode again because the umask may have reduced the one given to open. A
        // short write counts as a failure.
        const bool done =
            fd >= 0 && ::fchmod(fd, 0660) == 0 &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        // Closed before the check below, so the descriptor is not leaked when that throws.
        if (fd >= 0) ::close(fd);
        if (!done) throw std::runtime_error("Cannot write " + path.string());
        written.emplace(name.second, name.first);
    }
}

std::string RecordedStep::describe() const {
    std::string text = operation + " " + (path.empty() ? "." : path);
    if (!source.empty()) text += " from " + source;
    return text;
}

StepRecorder::StepRecorder(const fs::path& root, SkipRule skip)
    : root_(root.string()), skip_(std::move(skip)) {
    // Throws before anything is changed, so the recorder already active keeps its hook.
    if (activeRecorder) throw std::logic_error("One step recorder at a time");
    activeRecorder = this;
    key::Directory::setFaultHook(recordStep);
}

StepRecorder::~StepRecorder() {
    // The hook goes first, so recordStep is not called with a null recorder.
    key::Directory::setFaultHook(nullptr);
    activeRecorder = nullptr;
}

std::string StepRecorder::relative(const std::string& path) const {
    if (path == root_) return std::string();
    // The slash is part of the comparison so that a sibling is not taken for a child: with root
    // "/tmp/repo", the path "/tmp/repo2/x" does not match.
    if (path.compare(0, root_.size() + 1, root_ + "/") == 0) return path.substr(root_.size() + 1);
    return path;  // outside: left absolute, and refused by the model
}

int StepRecorder::observe(RecordedStep step) {
    step.path = relative(step.path);
    if (!step.source.empty()) step.source = relative(step.source);
    const bool flush = step.operation == "fsync" || step.operation == "fsync-directory";
    // A skipped flush is left out of the recorded steps, so the model treats its data or names as
    // unflushed. The rule sees the steps recorded before this one, and steps other than flushes
    // are not offered to it.
    if (flush && skip_ && skip_(step, steps_)) return key::Directory::kSkipStep;
    steps_.push_back(std::move(step));
    return 0;
}

const char* nameOf(PersistenceModel model) { return model == PersistenceModel::A ? "A" : "B"; }

PowerLoss::PowerLoss(FileTree onDisk) : onDisk_(std::move(onDisk)), seen_(onDisk_) {
    // New numbers continue after the highest one in use and are not reused, so an entry in the
    // change list keeps meaning the same file.
    nextFile_ = onDisk_.data.empty() ? 1 : onDisk_.data.rbegin()->first + 1;
    // The starting tree counts as fully flushed.
    for (const auto& file : onDisk_.data) files_[file.first].flushed = file.second;
}

void PowerLoss::take(const RecordedStep& step) {
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("The power-loss model does not know the step \"" +
                                 step.describe() + "\": " + why);
    };
    for (const std::string* path : {&step.path, &step.source}) {
        if (!path->empty() && (*path)[0] == '/') refuse("outside the repository");
    }
    const std::string& op = step.operation;
    // File numbers start at 1, which leaves 0 free to mean that no file has this name.
    const auto fileAt = [&](const std::string& path) {
        const auto it = seen_.names.find(path);
        return it == seen_.names.end() ? 0 : it->second;
    };
    const auto requireDirectory = [&](const std::string& path) {
        if (seen_.directories.count(parentOf(path)) == 0) refuse("no such directory");
    };
    // A step that the file system refuses (a name that is taken or missing) changes nothing.
    if (op == "create") {
        requireDirectory(step.path);
        if (fileAt(step.path) || seen_.directories.count(step.path)) return;
        const int file = nextFile_++;
        seen_.names[step.path] = file;
        seen_.data[file] = std::string();
        files_[file] = File();
        changes_.push_back(
            {Change::Create, file, "", step.path, {parentOf(step.path)}, parentOf(step.path)});
    } else if (op == "write") {
        const int file = fileAt(step.path);
        if (!file) refuse("no such file");
        // A file gets its data in a single write. This is what lets states() treat the unflushed
        // remains as prefixes of that one write.
        if (!seen_.data[file].empty() || !files_[file].flushed.empty())
            refuse("a write over data already there");
        seen_.data[file] = step.data;
        files_[file].written = step.data;
        files_[file].dirty = true;
    } else if (op == "fsync") {
        const int file = fileAt(step.path);
        if (!file) refuse("no such file");
        // Flushing a file secures its bytes but not its name: a pending Create stays pending until
        // the directory is flushed.
        files_[file].flushed = seen_.data[file];
        files_[file].dirty = false;
    } else if (op == "fsync-directory") {
        if (seen_.directories.count(step.path) == 0) refuse("no such directory");
        // Name changes become durable through their flushedBy directory, which for a rename is the
        // target's. After a move from "new/k" to "keys/k", flushing "keys" settles the move and
        // flushing "new" does not.
        for (Change& change : changes_) {
            if (change.flushedBy == step.path) change.durable = true;
        }
    } else if (op == "rename" || op == "link") {
        requireDirectory(step.path);
        const int file = fileAt(step.source);
        if (!file || seen_.directories.count(step.path)) return;
        if (op == "link" && fileAt(step.path)) return;
        // POSIX rename leaves both names in place when they are links to the same file, whereas
        // the code below would erase the source.
        if (op == "rename" && fileAt(step.path) == file) refuse("a rename onto the same file");
        seen_.names[step.path] = file;
        const std::string from = parentOf(step.source), to = parentOf(step.path);
        if (op == "rename") {
            seen_.names.erase(step.source);
            // A move between directories is listed under both, since under model A it has to fit
            // the order of changes in each of them.
            std::vector<std::string> dirs{from};
            if (to != from) dirs.push_back(to);
            changes_.push_back({Change::Rename, file, step.source, step.path, dirs, to});
        } else {
            changes_.push_back({Change::Link, file, step.source, step.path, {to}, to});
        }
    } else if (op == "unlink") {
        const int file = fileAt(step.path);
        if (!file) return;
        seen_.names.erase(step.path);
        changes_.push_back(
            {Change::Unlink, file, step.path, "", {parentOf(step.path)}, parentOf(step.path)});
    } else if (op != "fchmod" && op != "fchown") {
        refuse("not modelled");
    }
    // Data no name reaches any more is dropped from what processes see.
    std::set<int> named;
    // Data is dropped from seen_ but stays in files_: if an unlink does not persist, the old name
    // returns and treeOf needs the flushed bytes.
    for (const auto& name : seen_.names) named.insert(name.second);
    for (auto it = seen_.data.begin(); it != seen_.data.end();) {
        it = named.count(it->first) ? std::next(it) : seen_.data.erase(it);
    }
}

// Replays the durable and the chosen changes over the starting tree, in the order they were
// recorded. Take a create of "tmp" followed by its rename to "key": with the create alone the tree
// has "tmp", with the rename alone it has "key", and with neither it has no name for the file.
FileTree PowerLoss::treeOf(const std::vector<bool>& chosen, const std::vector<std::string>& bytes,
                           const std::vector<int>& dirtyFiles) const {
    FileTree tree;
    tree.directories = onDisk_.directories;
    tree.names = onDisk_.names;
    for (std::size_t i = 0; i < changes_.size(); ++i) {
        const Change& change = changes_[i];
        if (!change.durable && !chosen[i]) continue;
        switch (change.kind) {
            case Change::Create:
            case Change::Link:
                tree.names[change.to] = change.file;
                break;
            case Change::Rename: {
                tree.names[change.to] = change.file;
                const auto source = tree.names.find(change.from);
                // The old name may be missing, if its creation did not persist, or may belong to
                // another file; it is erased only if it still names the file that was moved.
                if (source != tree.names.end() && source->second == change.file)
                    tree.names.erase(source);
                break;
            }
            case Change::Unlink: {
                const auto name = tree.names.find(change.from);
                // If an earlier rename onto this name did not persist, the name still belongs to
                // the older file, and the unlink must leave it alone.
                if (name != tree.names.end() && name->second == change.file) tree.names.erase(name);
                break;
            }
        }
    }
    for (const auto& name : tree.names) {
        const int file = name.second;
        const auto dirty = std::find(dirtyFiles.begin(), dirtyFiles.end(), file);
        // `bytes` runs parallel to `dirtyFiles`. Files without unflushed data take their flushed
        // bytes, which are empty for one that was created but not written.
        tree.data[file] = dirty != dirtyFiles.end()
                              ? bytes[static_cast<std::size_t>(dirty - dirtyFiles.begin())]
                              : files_.at(file).flushed;
    }
    return tree;
}

bool PowerLoss::states(PersistenceModel model, std::size_t cap, std::mt19937& random,
                       const std::function<void(const FileTree&)>& visit) const {
    // The changes not on disk, and for model A each directory's list of them in order.
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < changes_.size(); ++i) {
        if (!changes_[i].durable) pending.push_back(i);
    }
    std::map<std::string, std::vector<std::size_t>> perDirectory;
    for (const std::size_t i : pending) {
        for (const std::string& dir : changes_[i].dirs) perDirectory[dir].push_back(i);
    }
    // Every choice is a digit: model A one per directory (how long a prefix persists), model B
    // one per pending change (whether it persists); then one per file with unflushed data (what
    // of it persists; under model A nothing does).
    std::vector<std::size_t> radices;
    if (model == PersistenceModel::A) {
        // A directory with n pending changes can persist any prefix of 0 to n of them, hence n + 1
        // choices.
        for (const auto& dir : perDirectory) radices.push_back(dir.second.size() + 1);
    } else {
        radices.assign(pending.size(), 2);
    }
    const std::size_t entryDigits = radices.size();
    std::vector<int> dirtyFiles;
    std::vector<std::vector<std::string>> options;
    for (const auto& file : files_) {
        if (!file.second.dirty) continue;
        const std::string& bytes = file.second.written;
        std::vector<std::string> kept{file.second.flushed};
        if (model == PersistenceModel::B) {
            // Adds the block-aligned prefixes shorter than the data. For 10000 bytes on an empty
            // file the options are nothing, 4096 bytes, 8192 bytes, all of it, or 10000 zero
            // bytes. With exactly 8192 bytes the loop adds just the 4096 prefix, as the whole
            // follows separately.
            for (std::size_t cut = kBlock; cut < bytes.size(); cut += kBlock)
                kept.push_back(bytes.substr(0, cut));
            kept.push_back(bytes);
            kept.push_back(std::string(bytes.size(), '\0'));
        }
        std::sort(kept.begin(), kept.end());
        // Equal options would yield the same tree more than once; an empty write, for instance,
        // shrinks to a single option. unique removes neighbours only, so the sort has to come
        // first.
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        dirtyFiles.push_back(file.first);
        options.push_back(kept);
        radices.push_back(kept.size());
    }

    // Kept as a double because the product can exceed the range of size_t. Three pending changes
    // under model B and one file with five options give 2 * 2 * 2 * 5 = 40; with a cap of 30, 30
    // random picks are drawn instead, and these may repeat.
    double combinations = 1;
    for (const std::size_t radix : radices) combinations *= static_cast<double>(radix);
    const bool sampled = combinations > static_cast<double>(cap);
    const std::size_t count = sampled ? cap : static_cast<std::size_t>(combinations);

    std::vector<std::size_t> digits(radices.size());
    for (std::size_t n = 0; n < count; ++n) {
        std::size_t rest = n;
        for (std::size_t d = 0; d < radices.size(); ++d) {
            if (sampled) {
                digits[d] = std::uniform_int_distribution<std::size_t>(0, radices[d] - 1)(random);
            } else {
                // Reads n as a mixed-radix number, lowest digit first, so each combination comes
                // up once. With radices 2, 2, 5, n = 7 gives the digits 1, 1, 1.
                digits[d] = rest % radices[d];
                rest /= radices[d];
            }
        }
        std::vector<bool> chosen(changes_.size(), false);
        bool consistent = true;
        if (model == PersistenceModel::A) {
            // A change listed in two directories persists in both prefixes or in neither.
            std::map<std::size_t, int> votes;
            std::size_t d = 0;
            for (const auto& dir : perDirectory) {
                for (std::size_t k = 0; k < dir.second.size(); ++k)
                    votes[dir.second[k]] += k < digits[d] ? 1 : -1;
                ++d;
            }
            for (const auto& vote : votes) {
                const int lists = static_cast<int>(changes_[vote.first].dirs.size());
                // A move between two directories ends at +2 or -2 when both prefixes agree; 0
                // means one directory has it and the other does not, and the combination is
                // dropped.
                if (vote.second != lists && vote.second != -lists) consistent = false;
                chosen[vote.first] = vote.second > 0;
            }
        } else {
            for (std::size_t k = 0; k < pending.size(); ++k) chosen[pending[k]] = digits[k] == 1;
        }
        // Dropped combinations still use up a round, so `visit` may run fewer than `count` times,
        // also when sampling.
        if (!consistent) continue;
        std::vector<std::string> bytes;
        for (std::size_t f = 0; f < dirtyFiles.size(); ++f)
            bytes.push_back(options[f][digits[entryDigits + f]]);
        visit(treeOf(chosen, bytes, dirtyFiles));
    }
    // True tells the caller that the trees visited were a random sample and not the full set.
    return sampled;
}

}  // namespace testing
}  // namespace velmora
