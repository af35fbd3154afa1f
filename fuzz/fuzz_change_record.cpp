// libFuzzer target: a change's intent record, which recovery reads from the repository
// directory (the data group can write there). Any text is read or refused with an exception;
// what is read names only plain files of the three directories, renames only the library's own
// staged names (an earlier version's only ".new-NAME" onto "NAME"), and reads back the same from
// its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "key/change_record.h"
#include "key/file_ops.h"

namespace key = velmora::key;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    key::ChangeRecord record;
    try {
        record = key::ChangeRecord::parse(text);
    } catch (const std::exception&) {
        return 0;
    }
    for (const key::ChangeRecord::Step& step : record.steps) {
        if (step.dir != "keys" && step.dir != "instances" && step.dir != "backup") std::abort();
        if (!key::isPlainFileName(step.name)) std::abort();
        if (step.kind == key::ChangeRecord::Step::Rename) {
            if (!key::isPlainFileName(step.newName)) std::abort();
            if (!step.fromStaging && step.name != key::kStagedPrefix + step.newName) std::abort();
            if (step.fromStaging && !key::isStagedName(step.name)) std::abort();
        }
    }
    // Written again (always in the current form), it reads back as the same steps.
    key::ChangeRecord again;
    try {
        again = key::ChangeRecord::parse(record.text());
    } catch (const std::exception&) {
        if (record.steps.empty() || record.steps.front().fromStaging) std::abort();
        return 0;  // an earlier version's renames have no current form
    }
    if (again.indexDigest != record.indexDigest || again.steps.size() != record.steps.size())
        std::abort();
    for (std::size_t i = 0; i < again.steps.size(); ++i) {
        const auto& a = again.steps[i];
        const auto& b = record.steps[i];
        if (a.kind != b.kind || a.dir != b.dir || a.name != b.name || a.newName != b.newName)
            std::abort();
    }
    return 0;
}
