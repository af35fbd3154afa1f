// A change's intent record: its text form, the staged names it may rename, and finishing or
// undoing its steps. Its own file: recovery reads records that other versions wrote.
#pragma once

#include <string>
#include <vector>

#include "key/directory.h"

namespace velmora {
namespace key {

// New files of a change are written into this directory of the repository, the library's own
// and on the same file system, and are renamed into place only once the index that names them
// is written. Nothing else is ever put there: whatever a change cut short left there is swept.
extern const char* const kStagingDirectory;  // "staging"
// A name the library stages under: "keys-", "instances-", "backup-", "registry-" or "legacy-"
// and eight letters or digits. Recovery sweeps only these from "staging", and a change record
// renames only these out of it, so a directory renamed to "staging" (a member may rename
// "restart" there) loses nothing of its own.
bool isStagedName(const std::string& name);

// Where earlier versions staged: beside the files, under names with this prefix. Their records
// and leftovers are still recovered.
extern const char* const kStagedPrefix;  // ".new-"
// The intent record of a change, in the repository directory.
extern const char* const kChangeRecordName;  // "change-record"

// The intent record of a change: the file steps that finish it once its index is written, and
// the digest of that index, which tells whether it was written. It is on disk (synced) before
// the index is replaced, and removed once its steps are done, so a change cut short at any
// point is finished or undone by the next exclusive opening.
struct ChangeRecord {
    struct Step {
        enum Kind { Rename, Remove } kind;
        std::string dir;      // "keys", "instances" or "backup"
        std::string name;     // the staged name (Rename) or the file removed (Remove)
        std::string newName;  // Rename only
        // Rename only: the staged file is in the staging directory; false for a record of an
        // earlier version, which staged ".new-NAME" beside NAME.
        bool fromStaging = true;
    };

    std::string indexDigest;
    std::vector<Step> steps;

    std::string text() const;
    // False for a record cut short while it was written (its last line "end" is missing):
    // its change never touched the index, and it is dropped.
    static bool isWhole(const std::string& text);
    // std::runtime_error for a text that is not a whole record, names anything but plain files
    // of the three directories, or renames anything but a staged file (one in the staging
    // directory, or in an earlier version's record ".new-NAME") onto its name.
    static ChangeRecord parse(const std::string& text);
};

// An earlier version's staged name in "keys", "backup" or the repository directory: ".new-"
// and the name it staged under, "key" or "registry" followed by eight letters or digits.
bool isLegacyStaged(const std::string& name);

// The digest of an index text: its size and 64-bit FNV-1a hash.
std::string indexDigest(const std::string& indexText);

// Carries out the steps (a step already done is skipped) and flushes the directories they
// changed. True when every step succeeded.
bool finishSteps(const Directory& root, const std::vector<ChangeRecord::Step>& steps);

// Removes the staged files of the steps: the change is undone.
void undoSteps(const Directory& root, const std::vector<ChangeRecord::Step>& steps);

}  // namespace key
}  // namespace velmora
