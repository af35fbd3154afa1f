#include "key/file_changes.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {
namespace key {

void FileChanges::created(const Directory& dir, const std::string& name) {
    cancelRemoval(dir, name);
    undo_.push_back({Undo::Remove, dir, name, Directory(), std::string(), false, std::string()});
}

void FileChanges::changing(const Directory& dir, const std::string& name) {
    cancelRemoval(dir, name);
    Undo step{Undo::Restore,    dir,          name, Directory(), std::string(),
              dir.exists(name), std::string()};
    if (step.existed) {
        try {
            step.content = dir.read(name);
        } catch (const std::exception&) {
            return;  // nothing that could be restored
        }
    }
    undo_.push_back(step);
}

void FileChanges::moved(const Directory& fromDir, const std::string& from, const Directory& toDir,
                        const std::string& to) {
    undo_.push_back({Undo::RenameBack, toDir, to, fromDir, from, true, std::string()});
}

void FileChanges::removeAfterCommit(const Directory& dir, const std::string& name) {
    removals_.push_back({dir, name});
}

void FileChanges::commit() {
    for (const auto& removal : removals_) removal.first.remove(removal.second);
    removals_.clear();
    undo_.clear();
}

void FileChanges::rollback() {
    for (auto step = undo_.rbegin(); step != undo_.rend(); ++step) {
        try {
            switch (step->kind) {
                case Undo::Remove:
                    step->dir.remove(step->name);
                    break;
                case Undo::RenameBack:
                    step->dir.rename(step->name, step->otherDir, step->otherName);
                    break;
                case Undo::Restore:
                    if (step->existed) {
                        step->dir.replace(step->name, step->content, "restore");
                    } else {
                        step->dir.remove(step->name);
                    }
                    break;
            }
        } catch (const std::exception&) {
            // Undo what can be undone.
        }
    }
    undo_.clear();
    removals_.clear();
}

void FileChanges::cancelRemoval(const Directory& dir, const std::string& name) {
    removals_.erase(std::remove_if(removals_.begin(), removals_.end(),
                                   [&](const std::pair<Directory, std::string>& removal) {
                                       return removal.first.path() == dir.path() &&
                                              removal.second == name;
                                   }),
                    removals_.end());
}

}  // namespace key
}  // namespace velmora
