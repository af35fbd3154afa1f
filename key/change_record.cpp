// The intent record's text, written and read back (an earlier version's records included),
// and the steps that finish or undo a change.
#include "key/change_record.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "key/errors.h"
#include "key/file_ops.h"

namespace velmora {
namespace key {

const char* const kStagingDirectory = "staging";
const char* const kStagedPrefix = ".new-";
const char* const kChangeRecordName = "change-record";

namespace {

const char* const kHeader = "qv-change-record-2";
// An earlier version's record: its renames are within one directory.
const char* const kLegacyHeader = "qv-change-record-1";

bool isChangeDirectory(const std::string& dir) {
    return dir == "keys" || dir == "instances" || dir == "backup";
}

// Names go into the record percent-encoded: a name may hold blanks (ids may), and a record
// is read word by word.
std::string encoded(const std::string& name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_') {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

// False for a text that is not an encoded name.
bool decoded(const std::string& text, std::string* name) {
    name->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *name += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        *name += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

}  // namespace

bool isStagedName(const std::string& name) {
    for (const char* prefix : {"keys-", "instances-", "backup-", "registry-", "legacy-"}) {
        const std::size_t length = std::strlen(prefix);
        if (name.size() != length + 8 || name.compare(0, length, prefix) != 0) continue;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(length), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    }
    return false;
}

bool isLegacyStaged(const std::string& name) {
    for (const char* stem : {"key", "registry"}) {
        const std::string prefix = std::string(kStagedPrefix) + stem;
        if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    }
    return false;
}

std::string ChangeRecord::text() const {
    std::ostringstream out;
    out << kHeader << "\nindex " << indexDigest << "\n";
    for (const Step& step : steps) {
        if (step.kind == Step::Rename) {
            out << "rename " << step.dir << " " << encoded(step.name) << " "
                << encoded(step.newName) << "\n";
        } else {
            out << "remove " << step.dir << " " << encoded(step.name) << "\n";
        }
    }
    out << "end\n";
    return out.str();
}

bool ChangeRecord::isWhole(const std::string& text) {
    const std::string last = "\nend\n";
    return text.size() >= last.size() &&
           text.compare(text.size() - last.size(), last.size(), last) == 0;
}

ChangeRecord ChangeRecord::parse(const std::string& text) {
    std::istringstream in(text);
    std::string line, word;
    ChangeRecord record;
    const auto bad = [] { return std::runtime_error("Invalid change record"); };
    if (!std::getline(in, line) || (line != kHeader && line != kLegacyHeader)) throw bad();
    const bool legacy = line == kLegacyHeader;
    if (!(in >> word >> record.indexDigest) || word != "index") throw bad();
    while (in >> word) {
        if (word == "end") return record;
        Step step{Step::Remove, "", "", "", !legacy};
        std::string name, newName;
        if (word == "rename") {
            step.kind = Step::Rename;
            in >> step.dir >> name >> newName;
        } else if (word == "remove") {
            in >> step.dir >> name;
        } else {
            throw bad();
        }
        if (!in || !isChangeDirectory(step.dir) || !decoded(name, &step.name) ||
            !decoded(newName, &step.newName) || !isPlainFileName(step.name) ||
            (step.kind == Step::Rename && !isPlainFileName(step.newName)))
            throw bad();
        // A rename moves a file the change staged itself onto its own name, never anything
        // else: undoing a change removes the sources of its renames.
        // An earlier version staged ".new-X" for "X": in "keys" and "backup" only under its
        // own temporary names, in "instances" under the key's id.
        // The current form stages only under the library's own names in "staging".
        if (step.kind == Step::Rename && !legacy && !isStagedName(step.name)) throw bad();
        if (step.kind == Step::Rename && legacy &&
            (step.name != kStagedPrefix + step.newName ||
             (step.dir != "instances" && !isLegacyStaged(step.name))))
            throw bad();
        record.steps.push_back(step);
    }
    throw bad();
}

std::string indexDigest(const std::string& indexText) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : indexText) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    std::ostringstream out;
    out << indexText.size() << "-" << std::hex << hash;
    return out.str();
}

bool finishSteps(const Directory& root, const std::vector<ChangeRecord::Step>& steps) {
    bool done = true;
    std::set<std::string> changed;
    for (const ChangeRecord::Step& step : steps) {
        const Directory dir = root.sub(step.dir);
        if (step.kind == ChangeRecord::Step::Rename) {
            const Directory source = step.fromStaging ? root.sub(kStagingDirectory) : dir;
            if (source.exists(step.name))
                done = source.rename(step.name, dir, step.newName) && done;
            if (step.fromStaging) changed.insert(kStagingDirectory);
        } else if (dir.exists(step.name)) {
            done = dir.remove(step.name) && done;
        }
        changed.insert(step.dir);
    }
    // Each directory whose entries changed goes to disk before the change counts as done.
    for (const std::string& dir : changed) done = root.sub(dir).sync() && done;
    return done;
}

void undoSteps(const Directory& root, const std::vector<ChangeRecord::Step>& steps) {
    for (const ChangeRecord::Step& step : steps) {
        if (step.kind != ChangeRecord::Step::Rename) continue;
        root.sub(step.fromStaging ? std::string(kStagingDirectory) : step.dir).remove(step.name);
    }
}

}  // namespace key
}  // namespace velmora
