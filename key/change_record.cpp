#include "key/change_record.h"

#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>

#include "key/file_ops.h"

namespace velmora {
namespace key {

const char* const kStagedPrefix = ".new-";
const char* const kChangeRecordName = "change-record";

namespace {

const char* const kHeader = "qv-change-record-1";

bool isChangeDirectory(const std::string& dir) {
    return dir == "keys" || dir == "instances" || dir == "backup";
}

}  // namespace

std::string ChangeRecord::text() const {
    std::ostringstream out;
    out << kHeader << "\nindex " << indexDigest << "\n";
    for (const Step& step : steps) {
        if (step.kind == Step::Rename) {
            out << "rename " << step.dir << " " << step.name << " " << step.newName << "\n";
        } else {
            out << "remove " << step.dir << " " << step.name << "\n";
        }
    }
    out << "end\n";
    return out.str();
}

ChangeRecord ChangeRecord::parse(const std::string& text) {
    std::istringstream in(text);
    std::string line, word;
    ChangeRecord record;
    const auto bad = [] { return std::runtime_error("Invalid change record"); };
    if (!std::getline(in, line) || line != kHeader) throw bad();
    if (!(in >> word >> record.indexDigest) || word != "index") throw bad();
    while (in >> word) {
        if (word == "end") return record;
        Step step{Step::Remove, "", "", ""};
        if (word == "rename") {
            step.kind = Step::Rename;
            in >> step.dir >> step.name >> step.newName;
        } else if (word == "remove") {
            in >> step.dir >> step.name;
        } else {
            throw bad();
        }
        if (!in || !isChangeDirectory(step.dir) || !isPlainFileName(step.name) ||
            (step.kind == Step::Rename && !isPlainFileName(step.newName)))
            throw bad();
        record.steps.push_back(step);
    }
    throw bad();  // cut short: never written whole, so never acted on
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
            if (dir.exists(step.name)) done = dir.rename(step.name, dir, step.newName) && done;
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
        if (step.kind == ChangeRecord::Step::Rename) root.sub(step.dir).remove(step.name);
    }
}

}  // namespace key
}  // namespace velmora
