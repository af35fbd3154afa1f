// The file steps of one repository change (staging, the intent record, finishing), and the
// recovery of a change cut short.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "key/change_record.h"
#include "key/directory.h"

namespace velmora {
namespace key {

// The file steps of a change. Before the index is written a change only adds files, in the
// repository's staging directory, which no opening reads; everything else (renaming staged files
// into place, removals) waits until the index is written, and is written down in the change's
// intent record first. So a failed change is undone by removing its staged files, and a change
// cut short is finished or undone by the next exclusive opening (see recoverChange).
class FileChanges {
  public:
    // `root` is the repository directory; its staging directory must exist.
    explicit FileChanges(const Directory& root);

    // Writes `content` to a staged file in `dir` ("keys", "instances" or "backup") that becomes
    // `name` once the change is written. A removal of `name` planned before is dropped: the
    // new file replaces it.
    void stage(const std::string& dir, const std::string& name, const std::string& content);
    // A new key document: its name, which is new in "keys".
    std::string stageDocument(const std::string& content);
    // The backup of the document `document` of "keys" (a second name for it; an empty file
    // when there is no such document): its name, which is new in "backup".
    std::string stageBackup(const std::string& document);
    // The content staged for `name` in `dir`, or nullptr.
    const std::string* staged(const std::string& dir, const std::string& name) const;
    // The name in the staging directory of the file staged for `name` in `dir`, or nullptr.
    const std::string* stagedName(const std::string& dir, const std::string& name) const;
    const Directory& staging() const { return staging_; }

    // Removes `name` from `dir` once the change is written; a file staged for `name` goes at
    // once (the later step wins, as it does for a file staged after its removal).
    void removeAfterCommit(const std::string& dir, const std::string& name);
    bool removing(const std::string& dir, const std::string& name) const;

    bool empty() const { return staged_.empty() && removals_.empty(); }
    // The intent record of these steps for an index with the digest `digest`.
    ChangeRecord record(const std::string& digest) const;
    // Puts the record on disk, after the entries of the staged files.
    void writeRecord(const std::string& digest);
    // The change will not be written: its staged files go.
    void rollback();
    // The index is written: the steps are carried out and the record removed; false when a
    // step failed (the record then stays for the next opening).
    bool finish();

  private:
    struct Staged {
        std::string dir, stagedName, name, content;
    };
    std::vector<ChangeRecord::Step> steps() const;

    Directory root_;
    Directory staging_;
    bool recordWritten_ = false;
    std::vector<Staged> staged_;
    std::vector<std::pair<std::string, std::string>> removals_;
};

// Finishes or undoes a change that was cut short (its intent record is there), then empties the
// staging directory of what a change cut short before its record left (the index's temporary
// file too). Run under the exclusive lock before anything else reads the repository. Raises,
// leaving everything in place, when the record cannot be read or carried out for certain.
void recoverChange(const Directory& root);

// Once, where the staging directory is made: an earlier version's leftovers, which it staged
// beside the files, go into the staging directory to be swept. Only names of its exact staged
// form (".new-key" or ".new-registry" and eight letters or digits) that the index does not
// name; any other name is a document or someone else's file and stays, and after this step so
// does every name.
void migrateEarlierStaging(const Directory& root);

// True while a change's intent record is there: a reading pass must leave the repository to
// an exclusive one, which recovers first.
bool hasChangeRecord(const Directory& root);

}  // namespace key
}  // namespace velmora
