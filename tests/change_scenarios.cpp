// The changes the crash and power-loss tests cut short, and how each is run.
#include "tests/change_scenarios.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <list>
#include <set>
#include <sstream>
#include <stdexcept>

#include "key/change_record.h"
#include "key/file_ops.h"

namespace velmora {
namespace testing {

namespace fs = boost::filesystem;
using key::Repository;

// Documents appear here by bare name and only become usable paths through argsOf. The first string
// also becomes the gtest parameter name in the crash test, so it must be unique and hold only
// letters, digits and underscores.
const std::vector<ChangeScenario> kChangeScenarios = {
    {"InsertNew", {"insert", "new.xml", "1", "-"}},
    {"InsertReplacingWithBackup", {"insert", "unified.xml", "1", "-"}},
    {"InsertReplacingWithoutBackup", {"insert", "unified.xml", "0", "-"}},
    {"RemoveWithBackup", {"remove", "B.1.0001", "1"}},
    {"RemoveWithoutBackup", {"remove", "A.1.0001", "0"}},
    {"ReplaceAllWithTwo", {"replace-all", "vexa.xml", "unified.xml"}},
    {"ReinsertWithNewInstance", {"insert", "same-a.xml", "1", "inst-new"}},
    {"SetUpdateTime", {"set-update-time", "S.1.0001", "2031-01-01 00:00:00"}},
    {"CleanupHistory", {"cleanup-history", "https://keys.tarnel.example/xmlrpc"}},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChangeScenario; without it a failure would print the struct's raw bytes.
void PrintTo(const ChangeScenario& scenario, std::ostream* out) { *out << scenario.name; }

// The argument count is part of each match, so a known command with a wrong count ends in the
// throw just as an unknown one does. An empty list gives an empty command and goes the same way.
void runChange(Repository& repository, const std::vector<std::string>& args) {
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "insert" && args.size() == 4) {
        // Only "1" asks for a backup, any other text means none; "-" stands for an empty instance
        // id.
        repository.insertKey(key::readFile(args[1]), args[2] == "1",
                             args[3] == "-" ? std::string() : args[3]);
    } else if (command == "remove" && args.size() == 3) {
        repository.removeKey(args[1], args[2] == "1");
    } else if (command == "replace-all" && args.size() >= 2) {
        // The documents are all read before the repository is called, so the replacement is one
        // change rather than one per file.
        std::list<std::string> texts;
        for (std::size_t i = 1; i < args.size(); ++i) texts.push_back(key::readFile(args[i]));
        repository.replaceAllKeys(texts);
    } else if (command == "set-update-time" && args.size() == 3) {
        // time_from_string throws on text it cannot parse, before the repository is touched.
        repository.modifyUpdateTime(args[1], boost::posix_time::time_from_string(args[2]));
    } else if (command == "cleanup-history" && args.size() == 2) {
        repository.cleanupHistory(args[1]);
    } else {
        throw std::runtime_error("usage: see the commands in change_scenarios.h");
    }
}

ChangeScenarios::ChangeScenarios() {
    Repository repository(initial_.path(), true);
    XmlKeySpec dated = keySpec("S.1", "vexa-unix");
    dated.updateDate = "2020-01-01";  // so that a new update time is not held back
    repository.insertKey(xmlKeyText(dated), true, "");
    repository.insertKey(xmlKeyText(keySpec("A.1", "tarnel-win", true)), true, "inst-a");
    repository.insertKey(xmlKeyText(keySpec("B.1", "ferrow-mobile-unix")), true, "");
    repository.insertKey(xmlKeyText(keySpec("H.1", "vexa-win", true)), true, "inst-h");
    // Inserting H.1 and then removing it with a backup is what makes the history item; S.1, A.1
    // and B.1 stay active.
    repository.removeKey("H.1.0001", true);
    // One document spans three 4 KiB blocks, so that a power loss can keep part of it.
    XmlKeySpec large = keySpec("U.1", "tarnel-unified");
    for (int line = 0; line < 100; ++line)
        large.extra += "<note-" + std::to_string(line) + " type=\"string\">" +
                       std::string(70, static_cast<char>('a' + line % 26)) + "</note-" +
                       std::to_string(line) + ">\n";
    // same-a.xml repeats the id and product of the A.1 already inserted, so that scenario changes
    // the instance id of a present key instead of adding one.
    const struct {
        const char* file;
        XmlKeySpec fields;
    } documents[] = {
        {"new.xml", keySpec("C.1", "vexa-win")},
        {"unified.xml", large},
        {"vexa.xml", keySpec("D.1", "vexa-unix")},
        {"same-a.xml", keySpec("A.1", "tarnel-win", true)},
    };
    for (const auto& d : documents) writeText(scratch_ / d.file, xmlKeyText(d.fields));
}

// Works on a copy, so the shared table keeps its bare names. "unified.xml" becomes a path in the
// scratch directory, while "B.1.0001", "1" and an address ending in "/xmlrpc" pass unchanged.
std::vector<std::string> ChangeScenarios::argsOf(const ChangeScenario& scenario) const {
    std::vector<std::string> args = scenario.args;
    for (std::string& arg : args) {
        if (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".xml") == 0)
            arg = (scratch_ / arg).string();
    }
    return args;
}

fs::path ChangeScenarios::freshCopy(const std::string& name) const {
    const fs::path dir = scratch_ / name;
    // The crash test asks for "cut" again at every step; a leftover tree would make copy_file fail
    // on its existing targets and mix two runs.
    fs::remove_all(dir);
    copyTree(initial_.dir(), dir);
    return dir;
}

namespace {

// Gives "-" for an absent member and "(value)" for one that is not a string, so getString is
// called on strings only.
std::string member(const XmlRpcValue& record, const std::string& name) {
    if (!record.structHasKey(name)) return "-";
    const XmlRpcValue value = record.structGetValue(name);
    return value.getType() == XMLRPC_TYPE_STRING ? value.getString() : "(value)";
}

// A missing file becomes text, so it shows up as a difference in the comparison instead of an
// exception.
std::string fileText(const fs::path& path) {
    return fs::is_regular_file(path) ? readText(path) : "(none)";
}

}  // namespace

std::string contentOf(const fs::path& dir) {
    const Repository repository(dir.string(), true);
    std::vector<std::string> active;
    for (const key::KeyPtr& key : repository.getKeys()) {
        // An UnknownKey gets the fixed text "NONE" and no file is looked up for it, which keeps it
        // apart from a document that is missing, "(none)".
        const bool document = dynamic_cast<const key::UnknownKey*>(key.get()) == nullptr;
        active.push_back(
            key->getId() + "|" + key->getProduct() + "|" + key->getInstanceId() + "|" +
            (document ? fileText(dir / "keys" / key->getFileName()) : "NONE") + "|" +
            boost::posix_time::to_simple_string(repository.getActiveKeyUpdateTime(key->getId())));
    }
    // Sorting keeps the order of getKeys out of the comparison; history items keep theirs, so a
    // reordered history counts as a difference.
    std::sort(active.begin(), active.end());
    std::ostringstream out;
    for (const std::string& line : active) out << "active " << line << "\n";
    for (std::size_t i = 0; i < repository.getHistorySize(); ++i) {
        const XmlRpcValue item = repository.get_history_item(i);
        const std::string backup = member(item, "filename");
        out << "history " << member(item, "key_number") << "|" << member(item, "key_product_name")
            << "|" << member(item, "instance_id") << "|"
            << (backup == "-" ? "-" : fileText(dir / "backup" / backup)) << "\n";
    }
    return out.str();
}

// The repository is opened before the directories are listed, so the listing shows them as that
// opening leaves them.
std::vector<std::string> straysIn(const fs::path& dir) {
    const Repository repository(dir.string(), true);
    std::vector<std::string> strays;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        // The name's first five characters are compared with the whole prefix, so kStagedPrefix
        // must be exactly five characters long to match; change both together.
        if (name == key::kChangeRecordName || name.compare(0, 5, key::kStagedPrefix) == 0)
            strays.push_back(name);
    }
    // Whatever lies in the staging directory counts, under any name. The directory itself must
    // exist, or the iterator throws.
    for (fs::directory_iterator it(dir / key::kStagingDirectory), end; it != end; ++it)
        strays.push_back(std::string(key::kStagingDirectory) + "/" +
                         it->path().filename().string());
    std::set<std::string> documents, backups, instances;
    for (const key::KeyPtr& key : repository.getKeys()) {
        documents.insert(key->getFileName());
        instances.insert(key->getId());
    }
    for (std::size_t i = 0; i < repository.getHistorySize(); ++i) {
        const XmlRpcValue item = repository.get_history_item(i);
        backups.insert(member(item, "filename"));
        // Instance files go by key id, and a removed key's file is still accounted for while a
        // history item carries its instance id, as with H.1.0001.
        if (item.structHasKey("instance_id")) instances.insert(member(item, "key_number"));
    }
    const struct {
        const char* dir;
        const std::set<std::string>& named;
    } kinds[] = {{"keys", documents}, {"backup", backups}, {"instances", instances}};
    for (const auto& kind : kinds) {
        for (fs::directory_iterator it(dir / kind.dir), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            if (!kind.named.count(name)) strays.push_back(std::string(kind.dir) + "/" + name);
        }
    }
    return strays;
}

// The parent of `to` must exist, since create_directory makes one level only, and `to` must not
// lie inside `from`.
void copyTree(const fs::path& from, const fs::path& to) {
    fs::create_directory(to);
    for (fs::directory_iterator it(from), end; it != end; ++it) {
        const fs::path target = to / it->path().filename();
        if (fs::is_directory(it->path())) {
            copyTree(it->path(), target);
        } else {
            fs::copy_file(it->path(), target);
        }
    }
}

}  // namespace testing
}  // namespace velmora
