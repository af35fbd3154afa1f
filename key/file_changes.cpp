// A change's files: staged, recorded, renamed into place, flushed in the order a power loss
// requires, and recovered when a change was cut short.
#include "key/file_changes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "key/errors.h"
#include "key/index_file.h"
#include "key/key_reader.h"

namespace velmora {
namespace key {

namespace {}  // namespace

FileChanges::FileChanges(const Directory& root)
    : root_(root), staging_(root.sub(kStagingDirectory)) {}

void FileChanges::stage(const std::string& dir, const std::string& name,
                        const std::string& content) {
    const Directory target = root_.sub(dir);
    // Whatever stands in the way of the rename must be found now, while the change can still
    // be undone: once the index is written the rename has to succeed.
    if (target.isDirectory(name))
        throw FilesystemError("Cannot replace file", (target / name).string(), EISDIR);
    const std::string stagedName = staging_.createUnique(dir + "-", content, false);
    removals_.erase(std::remove(removals_.begin(), removals_.end(), std::make_pair(dir, name)),
                    removals_.end());
    staged_.push_back({dir, stagedName, name, content});
}

std::string FileChanges::stageDocument(const std::string& content) {
    const Directory keys = root_.sub("keys");
    std::string name;
    do {
        name = randomName("key");
    } while (keys.exists(name) || staged("keys", name));
    stage("keys", name, content);
    return name;
}

std::string FileChanges::stageBackup(const std::string& document) {
    const Directory keys = root_.sub("keys");
    Directory backup;
    try {
        backup = root_.sub("backup");
    } catch (const FilesystemError& e) {
        // No backup can be made there: said as for a backup name that cannot be made.
        if (e.getOperation() != "Cannot open") throw;
        throw FilesystemError("mkstemp failed", (root_ / "backup" / "keyXXXXXXXX").string(),
                              e.getErrorNumber());
    }
    std::string name;
    do {
        name = randomName("key");
    } while (backup.exists(name) || staged("backup", name));
    std::string stagedName;
    do {
        stagedName = randomName("backup-");
    } while (staging_.exists(stagedName));
    // A second name for the document: the backup costs no copy, and the document stays where
    // it is until the change is written. A backup is 0660 like every file of the repository,
    // so a document of another mode is copied instead.
    struct stat st;
    const bool linkable = !document.empty() &&
                          ::fstatat(keys.fd(), document.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0660;
    if (linkable && keys.link(document, staging_, stagedName)) {
        staged_.push_back({"backup", stagedName, name, std::string()});
    } else {
        std::string content;
        if (!document.empty() && keys.isRegular(document))
            content = keys.read(document, kMaxKeyDocumentSize);
        stage("backup", name, content);
    }
    return name;
}

const std::string* FileChanges::staged(const std::string& dir, const std::string& name) const {
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
        if (it->dir == dir && it->name == name) return &it->content;
    }
    return nullptr;
}

const std::string* FileChanges::stagedName(const std::string& dir, const std::string& name) const {
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
        if (it->dir == dir && it->name == name) return &it->stagedName;
    }
    return nullptr;
}

void FileChanges::removeAfterCommit(const std::string& dir, const std::string& name) {
    // The later step wins: a file this change staged and now removes is never given its name.
    for (auto it = staged_.begin(); it != staged_.end();) {
        if (it->dir == dir && it->name == name) {
            staging_.remove(it->stagedName);
            it = staged_.erase(it);
        } else {
            ++it;
        }
    }
    if (!removing(dir, name)) removals_.emplace_back(dir, name);
}

bool FileChanges::removing(const std::string& dir, const std::string& name) const {
    return std::find(removals_.begin(), removals_.end(), std::make_pair(dir, name)) !=
           removals_.end();
}

std::vector<ChangeRecord::Step> FileChanges::steps() const {
    std::vector<ChangeRecord::Step> steps;
    for (const Staged& file : staged_)
        steps.push_back({ChangeRecord::Step::Rename, file.dir, file.stagedName, file.name});
    for (const auto& removal : removals_)
        steps.push_back({ChangeRecord::Step::Remove, removal.first, removal.second, ""});
    return steps;
}

ChangeRecord FileChanges::record(const std::string& digest) const {
    return ChangeRecord{digest, steps()};
}

void FileChanges::writeRecord(const std::string& digest) {
    // The staged files' entries are on disk before the record that names them: once the index
    // is written, the renames must find them.
    if (!staged_.empty() && !staging_.sync())
        throw FilesystemError("Cannot write", staging_.path().string(), errno);
    // Written in place and never over another one: a record cut short lacks its last line,
    // and a record still there belongs to a change that is not finished.
    if (!root_.create(kChangeRecordName, record(digest).text()))
        throw FilesystemError("Cannot create", (root_ / kChangeRecordName).string(), EEXIST);
    recordWritten_ = true;
}

void FileChanges::rollback() {
    undoSteps(root_, steps());
    staged_.clear();
    removals_.clear();
    if (recordWritten_ && root_.remove(kChangeRecordName)) root_.sync();
    recordWritten_ = false;
}

bool FileChanges::finish() {
    bool done = false;
    try {
        done = finishSteps(root_, steps());
        // Flushed, so that a power loss cannot bring the record back once a later change has
        // staged files under the same names.
        if (done && recordWritten_) done = root_.remove(kChangeRecordName) && root_.sync();
    } catch (const std::exception&) {
        // The record stays: the next exclusive opening finishes the change.
    }
    staged_.clear();
    removals_.clear();
    recordWritten_ = false;
    return done;
}

bool hasChangeRecord(const Directory& root) { return root.exists(kChangeRecordName); }

void migrateEarlierStaging(const Directory& root) {
    const Directory staging = root.sub(kStagingDirectory);
    std::string index;
    bool indexRead = false;
    for (const char* dir : {".", "keys", "backup"}) {
        if (!root.exists(dir)) continue;
        const Directory sub = root.sub(dir);
        bool moved = false;
        for (const std::string& name : sub.list()) {
            if (!isLegacyStaged(name) || !sub.isRegular(name)) continue;
            if (!indexRead && root.isRegular(kIndexFileName))
                index = readIndex(root, kIndexFileName);
            indexRead = true;
            if (index.find(">" + name + "<") != std::string::npos) continue;
            moved = sub.rename(name, staging, randomName("legacy-")) || moved;
        }
        if (moved) sub.sync();
    }
}

void recoverChange(const Directory& root) {
    if (hasChangeRecord(root)) {
        const std::string text = root.read(kChangeRecordName, kMaxIndexSize);
        // A record cut short while it was written: its change never touched the index.
        if (ChangeRecord::isWhole(text)) {
            // Anything that cannot be read or done for certain stops here, with the record and
            // the staged files in place: guessing could lose a change that was written.
            ChangeRecord record;
            try {
                record = ChangeRecord::parse(text);
            } catch (const std::runtime_error&) {
                throw FilesystemError("Cannot finish the interrupted change recorded in",
                                      (root / kChangeRecordName).string(), 0);
            }
            const bool written = root.isRegular(kIndexFileName) &&
                                 indexDigest(readIndex(root, kIndexFileName)) == record.indexDigest;
            if (written && !finishSteps(root, record.steps))
                throw FilesystemError("Cannot finish the interrupted change recorded in",
                                      (root / kChangeRecordName).string(), 0);
            if (!written) undoSteps(root, record.steps);
        }
        if (!root.remove(kChangeRecordName) || !root.sync())
            throw FilesystemError("Cannot remove", (root / kChangeRecordName).string(), errno);
    }
    if (!root.exists(kStagingDirectory)) return;
    const Directory staging = root.sub(kStagingDirectory);
    bool removed = false;
    for (const std::string& name : staging.list()) {
        if (isStagedName(name) && staging.isRegular(name))
            removed = staging.remove(name) || removed;
    }
    if (removed) staging.sync();
}

}  // namespace key
}  // namespace velmora
