#pragma once

#include <string>
#include <utility>
#include <vector>

#include "key/directory.h"

namespace velmora {
namespace key {

// What a change did to the files, so that a failed change can be undone, and the clean-up
// removals that wait until the change is written. Files are named by their directory and their
// name in it.
class FileChanges {
  public:
    // `name` was created in `dir`: undone by removing it.
    void created(const Directory& dir, const std::string& name);
    // Before `name` is replaced or removed: its content, or its absence, comes back.
    void changing(const Directory& dir, const std::string& name);
    // `from` in `fromDir` became `to` in `toDir`: undone by renaming it back.
    void moved(const Directory& fromDir, const std::string& from, const Directory& toDir,
               const std::string& to);
    // A clean-up removal carried out by commit, forgotten by rollback.
    void removeAfterCommit(const Directory& dir, const std::string& name);

    // The change is written: the clean-up removals happen, nothing is undone any more.
    void commit();
    // Undoes every recorded step, last first, as far as it can.
    void rollback();

  private:
    struct Undo {
        enum Kind { Remove, RenameBack, Restore } kind;
        Directory dir;
        std::string name;
        Directory otherDir;
        std::string otherName;
        bool existed;
        std::string content;
    };
    void cancelRemoval(const Directory& dir, const std::string& name);

    std::vector<Undo> undo_;
    std::vector<std::pair<Directory, std::string>> removals_;
};

}  // namespace key
}  // namespace velmora
