// The set-up step's repair, as root runs it on a repository that others can change.
#include "key/repository_repair.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "run/forkexec.h"
#include "tests/test_util.h"

namespace velmora {
namespace key {
namespace {

namespace fs = boost::filesystem;

struct Status {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
Status statusOf(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

class RepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0u, ::geteuid());
        const struct passwd* nobody = ::getpwnam("nobody");
        const struct group* nogroup = ::getgrnam("nogroup");
        ASSERT_TRUE(nobody && nogroup);
        uid = nobody->pw_uid;
        gid = nogroup->gr_gid;
        fs::create_directory(repo);
    }
    // `path` belongs to the account and the data group with `mode`.
    void expectModel(const fs::path& path, mode_t mode) {
        const Status st = statusOf(path);
        EXPECT_EQ(uid, st.uid) << path;
        EXPECT_EQ(gid, st.gid) << path;
        EXPECT_EQ(mode, st.mode) << path;
    }
    // An entry of the repository that the repair must leave as root made it.
    void expectUntouched(const fs::path& path, mode_t mode) {
        const Status st = statusOf(path);
        EXPECT_EQ(0u, st.uid) << path;
        EXPECT_EQ(mode, st.mode) << path;
    }

    testing::TempDir temp;
    const fs::path repo = temp / "keys";
    uid_t uid = 0;
    gid_t gid = 0;
};

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    testing::writeText(path, text);
    ::chmod(path.c_str(), mode);
}

TEST_F(RepairTest, CreatesTheSkeletonAndRepairsOwnersAndModes) {
    fs::create_directories(repo / "keys" / "nested");
    writeFile(repo / "keys" / "a.xml", "<key/>", 0644);
    writeFile(repo / "keys" / "nested" / "b.xml", "<key/>", 0644);
    ::chmod((repo / "keys").c_str(), 0700);
    fs::create_directory(repo / "elsewhere");
    // A "staging" its group cannot write may be a handler directory a member renamed there.
    fs::create_directory(repo / "staging");
    ::chmod((repo / "staging").c_str(), 0755);
    writeFile(repo / "staging" / "handler", "#!/bin/sh\n", 0755);
    // A hard link to a file elsewhere, a link to one, and a FIFO: none of them is given away.
    const fs::path outside = temp / "outside";
    writeFile(outside, "secret", 0600);
    fs::create_hard_link(outside, repo / "keys" / "linked-hard");
    fs::create_symlink(outside, repo / "keys" / "linked-soft");
    ASSERT_EQ(0, ::mkfifo((repo / "keys" / "fifo").c_str(), 0600));
    // Root's secret, renamed in from elsewhere by a member: not handed over.
    writeFile(repo / "keys" / "moved-in", "root's", 0600);

    const std::vector<std::string> report = repairRepository(repo, uid, gid);
    EXPECT_EQ(
        (std::vector<std::string>{"leaving " + (repo / "elsewhere").string() +
                                      " as it is: it is not a directory of the repository",
                                  "leaving " + (repo / "keys" / "linked-hard").string() +
                                      " as it is: it has other names (hard links)",
                                  "leaving " + (repo / "keys" / "moved-in").string() +
                                      " as it is: owned by root, who is not in the data group "
                                      "and lets nobody else read it",
                                  "leaving " + (repo / "keys" / "nested").string() +
                                      " as it is: a repository directory holds no directories",
                                  "leaving " + (repo / "staging").string() +
                                      " as it is: its group cannot write it, as it always can "
                                      "the staging directory (another directory renamed "
                                      "there?)"}),
        report);
    for (const char* dir : {"", "keys", "backup", "instances", "lock"})
        expectModel(repo / dir, 02770);
    expectModel(repo / "restart", 02750);
    for (const char* file : {"info", "keys/a.xml"}) expectModel(repo / file, 0660);
    EXPECT_EQ("qv-key-repository-1.0\n", testing::readText(repo / "info"));
    expectUntouched(outside, 0600);
    expectUntouched(repo / "keys" / "fifo", 0600);
    expectUntouched(repo / "keys" / "moved-in", 0600);
    expectUntouched(repo / "keys" / "nested" / "b.xml", 0644);
    expectUntouched(repo / "elsewhere", 0755);
    expectUntouched(repo / "staging" / "handler", 0755);

    // Again: nothing more to do, and the header is not written again.
    testing::writeText(repo / "info", "qv-key-repository-1.0\nkept\n");
    EXPECT_EQ(report, repairRepository(repo, uid, gid));
    EXPECT_EQ("qv-key-repository-1.0\nkept\n", testing::readText(repo / "info"));
}

// Only the account or root may have made the handler directory: a planted one (a data-group
// member renamed the real one away and made its own) is not handed over, and handlers are the
// products' own files: left as they are, with those that do not run named.
TEST_F(RepairTest, HandlersAreNeverHandedOver) {
    const uid_t member = 2000000000;
    fs::create_directories(repo / "restart");
    writeFile(repo / "restart" / "good", "#!/bin/sh\n", 0755);
    writeFile(repo / "restart" / "loose", "#!/bin/sh\n", 0775);
    writeFile(repo / "restart" / "theirs", "#!/bin/sh\n", 0755);
    writeFile(repo / "restart" / "panel.sh", "#!/bin/sh\n", 0755);
    ASSERT_EQ(0, ::chown((repo / "restart" / "theirs").c_str(), member, 0));
    std::vector<std::string> report = repairRepository(repo, uid, gid);
    const std::string restart = (repo / "restart").string();
    EXPECT_EQ((std::vector<std::string>{
                  "handler " + restart + "/loose does not run: writable by group root",
                  "handler " + restart +
                      "/panel.sh does not run: name not run (only letters, digits, \"_\" and "
                      "\"-\")",
                  "handler " + restart + "/theirs does not run: owned by uid " +
                      std::to_string(member) + ", not by nobody or root"}),
              report);
    expectModel(repo / "restart", 02750);
    expectUntouched(repo / "restart" / "good", 0755);
    expectUntouched(repo / "restart" / "loose", 0775);

    // A member renames the real one away and makes its own: the planted one is not handed
    // over, and the renamed one keeps its handlers as they were.
    fs::rename(repo / "restart", repo / "restart.orig");
    fs::create_directory(repo / "restart");
    writeFile(repo / "restart" / "planted", "#!/bin/sh\n", 0755);
    ASSERT_EQ(0, ::chown((repo / "restart").c_str(), member, member));
    ASSERT_EQ(0, ::chown((repo / "restart" / "planted").c_str(), member, member));
    report = repairRepository(repo, uid, gid);
    EXPECT_EQ(
        (std::vector<std::string>{
            "leaving " + restart + " as it is: owned by uid " + std::to_string(member) +
                ", not by nobody or root; no handler there runs",
            "leaving " + restart + ".orig as it is: it is not a directory of the repository"}),
        report);
    EXPECT_EQ(member, statusOf(repo / "restart").uid);
    EXPECT_EQ(member, statusOf(repo / "restart" / "planted").uid);
    expectUntouched(repo / "restart.orig" / "good", 0755);

    // A handler directory its group may write: whatever is in it came from anyone.
    fs::remove_all(repo / "restart");
    fs::rename(repo / "restart.orig", repo / "restart");
    ASSERT_EQ(0, ::chmod((repo / "restart").c_str(), 02770));
    EXPECT_EQ((std::vector<std::string>{"leaving " + restart +
                                        " as it is: writable by its group; no handler there runs "
                                        "until the administrator checks it"}),
              repairRepository(repo, uid, gid));
    EXPECT_EQ(02770u, statusOf(repo / "restart").mode);
}

// A member swaps a directory of the repository for a link to a root-only directory while the
// walk runs: before the walk opens it, or after it has listed it. Either way nothing outside the
// repository changes owner or mode.
const fs::path* swapTarget = nullptr;  // the directory that gets swapped
std::string swapAt;                    // the path at which the walk's hook swaps it
void swapForLink(const std::string& path) {
    if (path != swapAt) return;
    const fs::path link = swapTarget->parent_path() / "swap";
    ASSERT_EQ(0,
              ::renameat2(AT_FDCWD, swapTarget->c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE));
}

TEST_F(RepairTest, ADirectorySwappedForALinkDuringTheWalkIsNeverFollowed) {
    const fs::path rootOnly = temp / "root-only";
    for (const bool afterListing : {false, true}) {
        fs::remove_all(repo);
        fs::remove_all(rootOnly);
        fs::create_directories(repo / "keys");
        writeFile(repo / "keys" / "victim", "mine", 0644);
        fs::create_directory(rootOnly);
        ::chmod(rootOnly.c_str(), 0700);
        writeFile(rootOnly / "victim", "root's", 0600);
        fs::create_symlink(rootOnly, repo / "swap");
        const fs::path keys = repo / "keys";
        swapTarget = &keys;
        swapAt = (afterListing ? keys / "victim" : keys).string();
        setRepairHook(&swapForLink);
        repairRepository(repo, uid, gid);
        setRepairHook(nullptr);

        expectUntouched(rootOnly, 0700);
        expectUntouched(rootOnly / "victim", 0600);
        // The link now at "keys" is left alone; the real directory, renamed within the
        // repository, was repaired through its descriptor when the walk had it open already.
        EXPECT_TRUE(fs::is_symlink(repo / "keys"));
        if (afterListing) expectModel(repo / "swap" / "victim", 0660);
    }
    swapTarget = nullptr;
}

TEST_F(RepairTest, ALinkedRepositoryIsRefused) {
    fs::create_symlink(repo, temp / "linked");
    EXPECT_EQ("Refusing a symbolic link: " + (temp / "linked").string(),
              testing::messageOf([&] { repairRepository(temp / "linked", uid, gid); }));
}

// The package's entry point: the script beside the repair program, with the account and the
// group from the environment (both exist: no account is created).
TEST_F(RepairTest, TheSetUpScriptCreatesAndRepairsTheRepository) {
    const testing::TempDir libexec;
    fs::copy_file(QV_SETUP_REPOSITORY, libexec / "setup-repository");
    fs::copy_file(QV_REPAIR_REPOSITORY, libexec / "repair-repository");
    const fs::path fresh = temp / "etc" / "qv" / "keys";
    run::RunOptions options;
    options.replaceEnvironment = true;
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QV_ACCOUNT=nobody",
                           "QV_DATA_GROUP=nogroup", "QV_REPOSITORY=" + fresh.string()};
    const std::string script = (libexec / "setup-repository").string();
    // What it reports goes to standard error, which the runner keeps only for failures.
    const auto setUp = [&] {
        return run::forkexec_get_output("/bin/sh", {"sh", "-c", "\"$0\" 2>&1", script}, options);
    };
    EXPECT_EQ("", setUp());
    expectModel(fresh, 02770);
    expectModel(fresh / "restart", 02750);
    expectModel(fresh / "info", 0660);
    expectUntouched(fresh.parent_path(), 0755);

    writeFile(fresh / "restart" / "loose", "#!/bin/sh\n", 0777);
    EXPECT_EQ("setup-repository: handler " + (fresh / "restart" / "loose").string() +
                  " does not run: writable by group nogroup\n",
              setUp());
}

}  // namespace
}  // namespace key
}  // namespace velmora
