// Every repository change cut short before each of its file-system steps in turn, and failed at
// each of them: the next opening shows the repository exactly as before the change or exactly
// as after it, nothing is left behind once the next change has run, and a change that reported
// success left nothing unflushed.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <sstream>

#include "key/change_record.h"
#include "key/repository.h"
#include "run/forkexec.h"
#include "tests/repo_fixture.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using key::Repository;
using testing::keySpec;
using testing::xmlKeyText;

std::string member(const XmlRpcValue& record, const std::string& name) {
    if (!record.structHasKey(name)) return "-";
    const XmlRpcValue value = record.structGetValue(name);
    return value.getType() == XMLRPC_TYPE_STRING ? value.getString() : "(value)";
}

std::string fileText(const fs::path& path) {
    return fs::is_regular_file(path) ? testing::readText(path) : "(none)";
}

// What a repository holds, as an operator would compare it: every active key with its document,
// instance id and due time, and every history item with its backup copy. File names and
// removal times are left out: they are new in every run.
std::string contentOf(const fs::path& dir) {
    const Repository repository(dir.string(), true);
    std::vector<std::string> active;
    for (const key::KeyPtr& key : repository.getKeys()) {
        const bool document = dynamic_cast<const key::UnknownKey*>(key.get()) == nullptr;
        active.push_back(
            key->getId() + "|" + key->getProduct() + "|" + key->getInstanceId() + "|" +
            (document ? fileText(dir / "keys" / key->getFileName()) : "NONE") + "|" +
            boost::posix_time::to_simple_string(repository.getActiveKeyUpdateTime(key->getId())));
    }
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

// Files that nothing names: staged files, a change record, documents that are not keys,
// backups no history item names, instance files of no key.
std::vector<std::string> straysIn(const fs::path& dir) {
    const Repository repository(dir.string(), true);
    std::vector<std::string> strays;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name == key::kChangeRecordName || name.compare(0, 5, key::kStagedPrefix) == 0)
            strays.push_back(name);
    }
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

struct HelperRun {
    int status;
    std::string out;
    long steps = -1;
    std::vector<std::string> unsynced;
};

HelperRun runHelper(const fs::path& dir, long cut, int error, std::vector<std::string> args) {
    args.insert(args.begin(), {"helper", dir.string(), std::to_string(cut), std::to_string(error)});
    HelperRun result{0, "", -1, {}};
    try {
        result.out = run::forkexec_get_output(QV_CRASH_HELPER, args);
    } catch (const run::ExecFailed& e) {
        result.status = e.hasExitCode ? e.exitCode : -1;
        result.out = e.output;
    }
    std::istringstream lines(result.out);
    for (std::string word, rest; lines >> word >> rest;) {
        if (word == "steps") result.steps = std::stol(rest);
        if (word == "unsynced") result.unsynced.push_back(rest);
    }
    return result;
}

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

struct Scenario {
    const char* name;
    std::vector<std::string> args;  // after the repository; FILE names are in the scratch dir
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class CrashTest : public ::testing::TestWithParam<Scenario> {
  protected:
    CrashTest() {
        // The repository every run starts from: three keys, one with an instance id, and a
        // history item with its backup.
        Repository repository(initial.path(), true);
        testing::XmlKeySpec dated = keySpec("S.1", "vexa-unix");
        dated.updateDate = "2020-01-01";  // so that a new update time is not held back
        repository.insertKey(xmlKeyText(dated), true, "");
        repository.insertKey(xmlKeyText(keySpec("A.1", "tarnel-win", true)), true, "inst-a");
        repository.insertKey(xmlKeyText(keySpec("B.1", "ferrow-mobile-unix")), true, "");
        repository.insertKey(xmlKeyText(keySpec("H.1", "vexa-win", true)), true, "inst-h");
        repository.removeKey("H.1.0001", true);
        const struct {
            const char* file;
            testing::XmlKeySpec fields;
        } documents[] = {
            {"new.xml", keySpec("C.1", "vexa-win")},
            {"unified.xml", keySpec("U.1", "tarnel-unified")},
            {"vexa.xml", keySpec("D.1", "vexa-unix")},
            {"same-a.xml", keySpec("A.1", "tarnel-win", true)},
        };
        for (const auto& d : documents) testing::writeText(scratch / d.file, xmlKeyText(d.fields));
    }

    std::vector<std::string> argsOf(const Scenario& scenario) const {
        std::vector<std::string> args = scenario.args;
        for (std::string& arg : args) {
            if (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".xml") == 0)
                arg = (scratch / arg).string();
        }
        return args;
    }
    fs::path freshCopy(const std::string& name) const {
        const fs::path dir = scratch / name;
        fs::remove_all(dir);
        copyTree(initial.dir(), dir);
        return dir;
    }

    testing::RepoDir initial;
    testing::TempDir scratch;
};

TEST_P(CrashTest, BeforeOrAfterAtEveryStep) {
    const std::vector<std::string> args = argsOf(GetParam());
    const std::string before = contentOf(freshCopy("probe"));

    // The whole change, uncut: what "after" is, and how many steps it takes.
    const fs::path whole = freshCopy("whole");
    const HelperRun uncut = runHelper(whole, 0, 0, args);
    ASSERT_EQ(0, uncut.status) << uncut.out;
    ASSERT_GT(uncut.steps, 0);
    // Reported success: a power loss now takes nothing away. The staging directory is the one
    // exception: whatever a power loss leaves there (a second name of the index, once its
    // temporary file) is never read and is swept by the next change.
    std::vector<std::string> unsynced;
    for (const std::string& path : uncut.unsynced) {
        if (path != (whole / key::kStagingDirectory).string() + "/") unsynced.push_back(path);
    }
    EXPECT_EQ(std::vector<std::string>{}, unsynced);
    const std::string after = contentOf(whole);
    EXPECT_NE(before, after);
    EXPECT_EQ(std::vector<std::string>{}, straysIn(whole));

    for (long cut = 1; cut <= uncut.steps; ++cut) {
        for (const int error : {0, EIO}) {
            const fs::path dir = freshCopy("cut");
            const HelperRun faulted = runHelper(dir, cut, error, args);
            const std::string where = std::string(error ? "EIO at" : "crash before") + " step " +
                                      std::to_string(cut) + " of " + std::to_string(uncut.steps);
            if (error == 0) {
                ASSERT_EQ(99, faulted.status) << where;
            } else {
                // A failure before the index is written is reported and undone; after it the
                // change stands.
                ASSERT_TRUE(faulted.status == 0 || faulted.status == 1) << where;
            }
            const std::string now = contentOf(dir);
            if (error != 0) {
                EXPECT_EQ(faulted.status == 0 ? after : before, now) << where;
            } else {
                EXPECT_TRUE(now == before || now == after) << where << "\n" << now;
            }
            // The next change leaves nothing behind.
            Repository(dir.string(), true).cleanupHistory("https://nowhere.example/");
            EXPECT_EQ(std::vector<std::string>{}, straysIn(dir)) << where;
        }
    }
}

const Scenario kScenarios[] = {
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

INSTANTIATE_TEST_SUITE_P(Changes, CrashTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora
