// The handlers as real programs: notices, questions, failures and which entries run.
#include "key/handlers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <functional>

#include "key/file_ops.h"
#include "run/exec_failed.h"
#include "tests/repo_fixture.h"

namespace velmora {
namespace key {
namespace {

namespace fs = boost::filesystem;
using testing::RepoDir;

// Fixture that gives each test its own repository directory, error list and Handlers. The handlers
// are real shell scripts placed in "restart"; their first argument shows up as DIR in the recorded
// calls, so "$2" in a script is the command. Tests send a notice or a question, then compare
// repo.calls() and errorMessages() with what should have run and failed.
class HandlersTest : public ::testing::Test {
  protected:
    // Handlers holds a bare pointer to the error list and does not own it, so the list has to
    // outlive it.
    HandlersTest() : handlers((repo / "restart").string(), &errors) {}

    // The handler names in the order they run: sorted.
    std::vector<std::string> directoryOrder() const {
        // Sorting makes the expected order independent of how the directory happens to be read.
        // The comparison is by byte, so "ok1" comes before "ok2" whatever order they were created
        // in.
        std::vector<std::string> names;
        for (const fs::path& entry : listDirectory(repo / "restart"))
            names.push_back(entry.filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Flattens the recorded errors to their texts, in the order they were recorded, so that a test
    // can compare the whole list at once and notice an extra error as well as a lacking one.
    std::vector<std::string> errorMessages() const {
        std::vector<std::string> messages;
        for (const auto& e : errors) messages.push_back(e->what());
        return messages;
    }

    // The order of these members matters: the constructor builds the handler path from repo, so
    // repo has to come first, and with handlers last it is destroyed before the list it points to.
    RepoDir repo;
    HandlerErrors errors;
    Handlers handlers;
};

// An empty optional argument drops its option altogether: install without a replaced id has no
// "--replace", and remove without an instance has no "--instanceid", rather than an option
// followed by an empty value.
TEST_F(HandlersTest, CommandLines) {
    repo.addHandler("h");
    handlers.install("A.1", "tarnel-unix", "");
    handlers.install("A.2", "tarnel-unix", "A.1");
    handlers.remove("A.2", "tarnel-unix", "");
    handlers.remove("A.3", "tarnel-win", "inst 7");
    handlers.reschedule("A.3", "2031-05-07 13:05:09");
    EXPECT_EQ((std::vector<std::string>{
                  "h DIR install --id A.1 --product tarnel-unix",
                  "h DIR install --id A.2 --product tarnel-unix --replace A.1",
                  "h DIR remove --id A.2 --product tarnel-unix",
                  "h DIR remove --id A.3 --product tarnel-win --instanceid inst 7",
                  "h DIR reschedule --id A.3 --update-time 2031-05-07 13:05:09",
              }),
              repo.calls());
    EXPECT_TRUE(errors.empty());
}

TEST_F(HandlersTest, HandlersRunInNameOrderAndFailuresAreCollected) {
    // The scripts are added out of name order on purpose. The failing one sorts first, so the two
    // calls after it show both the ordering and that a failure does not end the notice.
    repo.addHandler("ok2");
    repo.addHandler("fails", "echo broken >&2; exit 4");
    repo.addHandler("ok1");
    handlers.install("A.1", "p", "");

    EXPECT_EQ((std::vector<std::string>{"fails DIR install --id A.1 --product p",
                                        "ok1 DIR install --id A.1 --product p",
                                        "ok2 DIR install --id A.1 --product p"}),
              repo.calls());
    EXPECT_EQ(
        (std::vector<std::string>{(repo / "restart").string() + "/fails failed\nExit code: 4\n"
                                                                "Debugging output: broken\n"}),
        errorMessages());
    // The failure says which handler, command and key, for the service's journal fields.
    const auto* failure = dynamic_cast<HandlerFailure*>(errors.front().get());
    // The list holds plain runtime_error pointers, so the cast yields null for an error of another
    // kind. ASSERT ends the test here, before the lines below follow the pointer.
    ASSERT_TRUE(failure);
    EXPECT_EQ((repo / "restart" / "fails").string(), failure->handler);
    EXPECT_EQ("install", failure->command);
    EXPECT_EQ("A.1", failure->keyId);
}

// What run-parts would not run is passed over without a word: names other than letters,
// digits, "_" and "-", and anything that is not a regular file (a link to a program included).
TEST_F(HandlersTest, EntriesThatAreNoHandlersAreSkippedQuietly) {
    const fs::path restart = repo / "restart";
    // These four are added in the same way as "runs" below, so their names alone keep them from
    // running: each contains a "~" or a ".".
    for (const char* name : {"h~", "h.dpkg-old", ".hidden", "a.sh"}) repo.addHandler(name);
    fs::create_directory(restart / "subdir");
    // The mode carries execute bits and the name is acceptable, so the file type is what rules
    // this entry out.
    ASSERT_EQ(0, ::mkfifo((restart / "fifo").c_str(), 0755));
    const testing::TempDir elsewhere;
    const fs::path outside = elsewhere / "outside";
    // The link's target is a copy of a working handler script, made executable. The link is passed
    // over because it is a link, not because its target could not run.
    fs::copy_file(restart / "a.sh", outside);
    ::chmod(outside.c_str(), 0755);
    fs::create_symlink(outside, restart / "link");
    repo.addHandler("runs");

    handlers.install("A.1", "p", "");
    // "runs" is asked for its features and declares none. Without a declared "new_instance" it is
    // not asked for an instance, so its calls end with "features".
    EXPECT_EQ("", handlers.getNewInstance("p"));
    EXPECT_EQ(
        (std::vector<std::string>{"runs DIR install --id A.1 --product p", "runs DIR features"}),
        repo.calls());
    EXPECT_TRUE(errors.empty());

    std::vector<std::string> listed;
    // The verdict is compared as a number: 1 for entries passed over and 0 for the one that runs.
    // That one has an empty reason, hence the trailing space in "runs 0 ". Entries come sorted by
    // byte, so "h.dpkg-old" precedes "h~".
    for (const HandlerEntry& entry : handlers.entries())
        listed.push_back(entry.name + " " + std::to_string(entry.verdict) + " " + entry.reason);
    const std::string badName = "name not run (only letters, digits, \"_\" and \"-\")";
    EXPECT_EQ((std::vector<std::string>{".hidden 1 " + badName, "a.sh 1 " + badName,
                                        "fifo 1 not a regular file", "h.dpkg-old 1 " + badName,
                                        "h~ 1 " + badName, "link 1 not a regular file", "runs 0 ",
                                        "subdir 1 not a regular file"}),
              listed);
    EXPECT_EQ((std::vector<fs::path>{restart / "runs"}), handlers.programs());
}

// Only the repository's owner or root decides what runs: a handler anyone else could have put
// there or changed is refused with a recorded failure, and the others still run.
TEST_F(HandlersTest, HandlersThatOthersCouldChangeAreRefused) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    // Each case breaks one rule. 0775 adds the group's write bit, 0757 the others' write bit, 0644
    // has no execute bit, and the last has a good mode but an owner who is neither root nor the
    // repository's owner. The expected texts name root, so the test has to run as root.
    const struct {
        mode_t mode;
        bool ownedByNobody;
        std::string reason;
    } cases[] = {
        {0775, false, "writable by group root"},
        {0757, false, "writable by others"},
        {0644, false, "not executable"},
        {0755, true, "owned by nobody, not by root"},
    };
    // Sorts after "h", so its call in each round shows that the run went on past the refused
    // handler.
    repo.addHandler("zz-good");
    for (const auto& c : cases) {
        errors.clear();
        repo.clearCalls();
        repo.addHandler("h");
        const fs::path handler = repo / "restart" / "h";
        ASSERT_EQ(0, ::chmod(handler.c_str(), c.mode));
        if (c.ownedByNobody) {
            ASSERT_EQ(0, ::chown(handler.c_str(), nobody->pw_uid, 0));
        }
        handlers.install("A.1", "p", "");
        EXPECT_EQ((std::vector<std::string>{"Refusing handler restart/h: " + c.reason}),
                  errorMessages());
        EXPECT_EQ((std::vector<std::string>{"zz-good DIR install --id A.1 --product p"}),
                  repo.calls());
        // Removing the file lets the next round create a new one, so no mode or owner is carried
        // over from this case.
        fs::remove(handler);
    }
}

// Executable means executable by the account the handlers run as: for a root caller, the
// repository's owner.
TEST_F(HandlersTest, AHandlerTheOwnerCannotExecuteIsRefused) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    // With the repository owned by nobody, handlers run as nobody even though the caller is root.
    // The script stays root's with mode 0744, so nobody falls under the others' bits, which allow
    // reading but not execution.
    ASSERT_EQ(0, ::chown(repo.path().c_str(), nobody->pw_uid, nobody->pw_gid));
    repo.addHandler("h");
    ::chmod((repo / "restart" / "h").c_str(), 0744);
    handlers.install("A.1", "p", "");
    EXPECT_EQ((std::vector<std::string>{"Refusing handler restart/h: not executable by nobody"}),
              errorMessages());
    // The entry is Refused, which records an error on a notice, and not merely passed over as a
    // badly named file would be.
    EXPECT_EQ(HandlerEntry::Refused, handlers.entries().front().verdict);
}

// A handler directory that is not the owner's (or root's) alone runs nothing: a data-group
// member who renames "restart" away and makes its own gains nothing. The refusal is a recorded
// failure, as is a missing or linked directory: the change that sent the notice is done.
TEST_F(HandlersTest, AHandlerDirectoryOthersCouldChangeRunsNothing) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    const uid_t member = 2000000000;  // an account with no entry, as far as the names go
    const fs::path restart = repo / "restart";
    repo.addHandler("h");
    const testing::TempDir elsewhere;
    // The link points to a directory that exists, so it is refused for being a link and not for
    // leading nowhere.
    fs::create_symlink(elsewhere.path(), repo / "linked");
    // The cases run in this order on one repository and partly build on each other: once the
    // fourth has given the repository to nobody, it stays so for the last two, and the fifth
    // leaves no "restart" behind. The loop resets only the mode and owner of "restart".
    const struct {
        std::function<void()> arrange;
        std::string message;
        const char* dir;
    } cases[] = {
        {[&] { ::chmod(restart.c_str(), 0775); },
         "Refusing handler directory " + restart.string() + ": writable by group root", nullptr},
        {[&] { ::chmod(restart.c_str(), 0757); },
         "Refusing handler directory " + restart.string() + ": writable by others", nullptr},
        {[&] { ::chown(restart.c_str(), nobody->pw_uid, 0); },
         "Refusing handler directory " + restart.string() + ": owned by nobody, not by root",
         nullptr},
        {[&] {
             // The repository belongs to nobody; a member's own "restart" replaces the real one.
             ::chown(repo.path().c_str(), nobody->pw_uid, nobody->pw_gid);
             // Renaming needs write permission on the parent directory, not on "restart" itself,
             // which is why the owner of the directory found under that name has to be checked.
             fs::rename(restart, repo / "restart.orig");
             fs::create_directory(restart);
             repo.addHandler("h");
             ::chown(restart.c_str(), member, 0);
             ::chmod(restart.c_str(), 0755);
         },
         "Refusing handler directory " + restart.string() + ": owned by uid " +
             std::to_string(member) + ", not by nobody or root",
         nullptr},
        {[&] { fs::remove_all(restart); },
         "Cannot open: " + restart.string() + ": No such file or directory", nullptr},
        {[] {}, "Refusing a symbolic link: " + (repo / "linked").string(), "linked"},
    };
    for (const auto& c : cases) {
        errors.clear();
        c.arrange();
        // Hides the fixture's object, since one case needs another directory. It still appends to
        // the same error list.
        Handlers handlers((repo / (c.dir ? c.dir : "restart")).string(), &errors);
        handlers.install("A.1", "p", "");
        handlers.reschedule("A.1", "2031-05-07 13:05:09");
        EXPECT_EQ("", handlers.getNewInstance("p"));
        EXPECT_TRUE(handlers.getInstances().empty());
        // One message for each of the four requests above: install, reschedule, getNewInstance and
        // getInstances. Each checks the directory anew and records the refusal itself; none of
        // them raises it.
        EXPECT_EQ((std::vector<std::string>(4, c.message)), errorMessages());
        EXPECT_TRUE(handlers.programs().empty());
        EXPECT_TRUE(repo.calls().empty());
        ::chmod(restart.c_str(), 0755);
        ::chown(restart.c_str(), 0, 0);
    }
}

// What runs is the file that was checked: swapping the directory or the file after the check
// runs neither the planted directory's program nor the planted file.
const testing::RepoDir* swapRepo = nullptr;
// Moves the checked directory aside and puts another with a program of the same name in its place.
// Anything that looked up the path again after the check would run the planted program, whose exit
// status 9 would appear as a recorded error.
void plantDirectory(const std::string& name) {
    fs::rename(*swapRepo / "restart", *swapRepo / "restart.orig");
    fs::create_directory(*swapRepo / "restart");
    testing::writeText(*swapRepo / "restart" / name, "#!/bin/sh\necho planted >&2\nexit 9\n");
    ::chmod((*swapRepo / "restart" / name).c_str(), 0755);
}
// Replaces only the file. The planted program is completed outside "restart" and then renamed over
// the handler, so the name is never missing or half written, and the checked file itself is not
// altered.
void plantFile(const std::string& name) {
    const fs::path planted = *swapRepo / "planted";
    testing::writeText(planted, "#!/bin/sh\necho planted >&2\nexit 9\n");
    ::chmod(planted.c_str(), 0755);
    fs::rename(planted, *swapRepo / "restart" / name);
}

TEST_F(HandlersTest, TheCheckedFileIsWhatRuns) {
    // The hooks receive just a handler's name, so they find this test's repository through the
    // file-level pointer. It is cleared at the end, before the fixture goes away.
    swapRepo = &repo;
    for (const HandlerDirectory::CheckedHook swap : {&plantDirectory, &plantFile}) {
        errors.clear();
        repo.clearCalls();
        // Both rounds start from an empty "restart": the first round leaves the planted directory
        // there and the real one in "restart.orig".
        fs::remove_all(repo / "restart");
        fs::remove_all(repo / "restart.orig");
        fs::create_directory(repo / "restart");
        repo.addHandler("h");
        HandlerDirectory::setCheckedHook(swap);
        handlers.install("A.1", "p", "");
        // The hook is static and would otherwise stay in force for later tests, whose handlers
        // would then be swapped too.
        HandlerDirectory::setCheckedHook(nullptr);
        // The planted scripts record no call, so this line can only come from the file that was
        // checked.
        EXPECT_EQ((std::vector<std::string>{"h DIR install --id A.1 --product p"}), repo.calls());
        // The streamed text is evaluated only when the expectation fails, that is when there is an
        // error, so front() is not called on an empty list.
        EXPECT_TRUE(errors.empty()) << errorMessages().front();
    }
    swapRepo = nullptr;
}

// A handler that fails, reporting who it runs as and what its caller could have handed it.
void addIdentityHandler(const RepoDir& repo) {
    // The script writes its findings to standard error and exits with 1, because a failure's
    // message carries that output back to the test. The fields are user id, umask, working
    // directory and KV_MESSAGE.
    const fs::path script = repo / "restart" / "who";
    testing::writeText(script,
                       "#!/bin/sh\necho \"$(id -u) $(umask) $(pwd) $KV_MESSAGE\" >&2\nexit 1\n");
    ::chmod(script.c_str(), 0755);
}

TEST_F(HandlersTest, ARootCallerRunsHandlersAsTheRepositoryOwner) {
    // Changing owners and switching to another account both need root, so the test stops here for
    // any other caller.
    ASSERT_EQ(0u, ::geteuid());
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    addIdentityHandler(repo);
    ::chmod(repo.dir().parent_path().c_str(), 0711);  // the owner must reach its repository
    ASSERT_EQ(0, ::chown(repo.path().c_str(), nobody->pw_uid, nobody->pw_gid));
    // Called from a directory only root may reach: the handler starts in "/" and never holds
    // a way into it.
    const testing::TempDir rootOnly;
    ::chmod(rootOnly.path().c_str(), 0700);
    fs::create_directory(rootOnly / "sub");
    const fs::path before = fs::current_path();
    // Makes the caller's working directory one that nobody cannot enter. A handler that inherited
    // it would report that path, or fail to name it, instead of "/".
    fs::current_path(rootOnly / "sub");
    ::setenv("KV_MESSAGE", "registers", 1);
    handlers.install("A.1", "p", "");
    ::unsetenv("KV_MESSAGE");
    // Goes back before rootOnly is destroyed, so that the process is not left in a removed
    // directory.
    fs::current_path(before);
    // The expected output is nobody's user id, umask 0022 and directory "/". The space before the
    // line end is what the script prints ahead of an empty KV_MESSAGE: the value set in the caller
    // did not reach it.
    EXPECT_EQ((std::vector<std::string>{(repo / "restart" / "who").string() +
                                        " failed\nExit code: 1\nDebugging output: " +
                                        std::to_string(nobody->pw_uid) + " 0022 / \n"}),
              errorMessages());
}

TEST_F(HandlersTest, APastTimeLimitKillsTheHandlerAndTheOthersStillRun) {
    // Sleeps only on "install", far longer than the one second allowed below, so the test ends
    // early only if the handler is killed.
    repo.addHandler("slow", "[ \"$2\" = install ] && sleep 60");
    const std::chrono::seconds before = Handlers::defaultTimeLimit();
    // The fixture's Handlers already exists at this point, so the default has to be read when a
    // handler runs, not when the object is built. It is shared by the whole process and is
    // therefore put back afterwards.
    Handlers::setDefaultTimeLimit(std::chrono::seconds(1));
    handlers.install("A.1", "p", "");
    Handlers::setDefaultTimeLimit(before);
    EXPECT_EQ(
        (std::vector<std::string>{(repo / "restart" / "slow").string() + " timed out after 1 s"}),
        errorMessages());
}

// An existing directory without programs is a normal state and records nothing, unlike a missing
// directory, which is an error for each request.
TEST_F(HandlersTest, EmptyDirectory) {
    handlers.install("A.1", "p", "");
    EXPECT_EQ("", handlers.getNewInstance("p"));
    EXPECT_TRUE(handlers.getInstances().empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(HandlersTest, DeclaredVersionsAreCachedAndDefaulted) {
    repo.addHandler("quiet");  // declares nothing
    // "y" is declared twice to show that the later line wins, "x" shows that negative versions are
    // accepted, and "ignored 9" lacks its line end and so does not count.
    repo.addHandler("v2",
                    "[ \"$2\" = features ] && printf 'new_instance 2\\nproducts 2\\nx -3\\ny 1\\ny "
                    "4\\nignored 9'");
    const fs::path quiet = repo / "restart" / "quiet";
    const fs::path v2 = repo / "restart" / "v2";
    // Undeclared commands get a default: 1 for "install", "remove" and "products", but -1 for
    // "new_instance" and for names that are not known, such as "ignored" below.
    EXPECT_EQ(1, handlers.get_handler_version(quiet, "install"));
    EXPECT_EQ(1, handlers.get_handler_version(quiet, "products"));
    EXPECT_EQ(-1, handlers.get_handler_version(quiet, "new_instance"));
    EXPECT_EQ(2, handlers.get_handler_version(v2, "new_instance"));
    EXPECT_EQ(-3, handlers.get_handler_version(v2, "x"));
    EXPECT_EQ(4, handlers.get_handler_version(v2, "y"));
    EXPECT_EQ(-1, handlers.get_handler_version(v2, "ignored"));
    EXPECT_EQ(1, handlers.get_handler_version(v2, "remove"));
    // Eight questions led to one "features" run per handler. The empty answer of "quiet" is cached
    // like any other.
    EXPECT_EQ((std::vector<std::string>{"quiet DIR features", "v2 DIR features"}), repo.calls());
}

TEST_F(HandlersTest, MalformedFeatures) {
    // The message starts at the first bad line and keeps everything after it, so "new_instance 1"
    // is absent from the first one. The others fail on text after the number, a second space, and
    // a number too large for an int.
    const std::pair<std::string, std::string> cases[] = {
        {"printf 'new_instance 1\\nbad\\nx 1\\n'", "Invalid handler output: bad\nx 1\n"},
        {"printf 'a 1x\\n'", "Invalid handler output: a 1x\n"},
        {"printf 'a  1\\n'", "Invalid handler output: a  1\n"},
        {"printf 'a 99999999999\\n'", "Invalid handler output: a 99999999999\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name for each case keeps the handlers apart, since versions are cached per
        // handler.
        const std::string name = "h" + std::to_string(n++);
        repo.addHandler(name, "[ \"$2\" = features ] && " + c.first + "; exit 0");
        try {
            handlers.get_handler_version(repo / "restart" / name, "new_instance");
            // Reached only if no exception came. A direct version question raises the error to its
            // caller, whereas notices and getNewInstance record theirs in the list.
            ADD_FAILURE() << c.first;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.second, e.what());
        }
    }
}

TEST_F(HandlersTest, FailingFeaturesIsRetriedAndSkipsQueriesButNotNotices) {
    // "features" exits with 3, and any other command would answer "inst". The empty results below
    // therefore show that a handler whose version is unknown is not asked at all.
    repo.addHandler("h", "[ \"$2\" = features ] && exit 3; echo inst");
    EXPECT_EQ("", handlers.getNewInstance("p"));
    EXPECT_TRUE(handlers.getInstances().empty());
    handlers.remove("A.1", "p", "");
    // The failure is not cached, so both questions run "features" again. The notice needs no
    // version and goes straight to "remove", which leaves two errors for three requests.
    EXPECT_EQ((std::vector<std::string>{"h DIR features", "h DIR features",
                                        "h DIR remove --id A.1 --product p"}),
              repo.calls());
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ((repo / "restart" / "h").string() + " failed\nExit code: 3\n",
              errors.front()->what());
}

TEST_F(HandlersTest, NewInstance) {
    // Declares version 2 of "new_instance", while only version 1 is spoken here, so it must not be
    // asked; nor must "quiet", whose undeclared version is -1.
    repo.addHandler("declares2",
                    "case \"$2\" in features) echo 'new_instance 2';; *) echo never;; esac");
    repo.addHandler("quiet", "[ \"$2\" = new_instance ] && echo never");
    repo.addHandler("first",
                    "case \"$2\" in features) echo 'new_instance 1';; "
                    "new_instance) echo inst-first;; esac");
    repo.addHandler("second",
                    "case \"$2\" in features) echo 'new_instance 1';; "
                    "new_instance) echo inst-second;; esac");
    std::string winner;
    // Picks the first in name order of the two handlers that can answer. The order is declares2,
    // first, quiet, second, so the winner is "inst-first".
    for (const std::string& name : directoryOrder()) {
        if (winner.empty() && (name == "first" || name == "second")) winner = "inst-" + name;
    }
    EXPECT_EQ(winner, handlers.getNewInstance("tarnel-unix"));
    const std::vector<std::string> calls = repo.calls();
    // substr(5) cuts off "inst-", which leaves the handler's name: "inst-first" gives "first".
    EXPECT_EQ(1,
              std::count(calls.begin(), calls.end(),
                         winner.substr(5) + " DIR new_instance --version 1 --product tarnel-unix"));
    for (const std::string& call : calls) {
        // find returns 0 when the call starts with this text, so anything but 0 means that the
        // handler was not asked.
        EXPECT_NE(0u, call.find("declares2 DIR new_instance"));
        EXPECT_NE(0u, call.find("quiet DIR new_instance"));
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(HandlersTest, NewInstanceSkipsUnterminatedAndRejectsTwoLines) {
    // A reply without a line end counts as no answer: nothing is recorded and the next handler is
    // asked. Two lines from "b" are an error instead, and its first line is not used.
    repo.addHandler("a",
                    "case \"$2\" in features) echo 'new_instance 1';; "
                    "new_instance) printf 'partial';; esac");
    repo.addHandler("b",
                    "case \"$2\" in features) echo 'new_instance 1';; "
                    "new_instance) printf 'one\\ntwo\\n';; esac");
    EXPECT_EQ("", handlers.getNewInstance("p"));
    EXPECT_EQ((std::vector<std::string>{"Invalid output: one\ntwo\n"}), errorMessages());
}

TEST_F(HandlersTest, InstancesAreMergedAcrossHandlers) {
    // A line is product, version and an optional instance, separated by tabs. Without the third
    // field the product goes under the empty instance, as "12.0" does below.
    repo.addHandler("v1",
                    "[ \"$2\" = products ] && printf 'tarnel-unix\\t12.0\\n"
                    "tarnel-win\\t3.1\\tinst-a\\n'");
    // The line before the bad one is kept, while reading stops at the bad one: "lost" is well
    // formed but is dropped and reported along with it.
    repo.addHandler("v2",
                    "case \"$2\" in features) echo 'products 2';; "
                    "products) printf 'vexa-unix\\t1.0\\tinst-a\\nbad line\\nlost\\t1\\n';; esac");
    // Four fields are one too many, so the whole line is invalid.
    repo.addHandler("tail", "[ \"$2\" = products ] && printf 'x\\t1\\ty\\tz\\n'");
    repo.addHandler("none", "case \"$2\" in features) echo 'products 0';; esac");
    const auto instances = handlers.getInstances();
    EXPECT_EQ("12.0", instances.at("").at("tarnel-unix"));
    EXPECT_EQ("3.1", instances.at("inst-a").at("tarnel-win"));
    EXPECT_EQ("1.0", instances.at("inst-a").at("vexa-unix"));
    EXPECT_EQ(0u, instances.at("").count("lost"));
    EXPECT_EQ(2u, instances.size());
    std::vector<std::string> expected;
    // Errors follow the order in which the handlers run, so the one from "tail" comes before that
    // from "v2".
    for (const std::string& name : directoryOrder()) {
        if (name == "v2") expected.push_back("Invalid output: bad line\nlost\t1\n");
        if (name == "tail") expected.push_back("Invalid output: x\t1\ty\tz\n");
    }
    EXPECT_EQ(expected, errorMessages());
    const std::vector<std::string> calls = repo.calls();
    // A declared version 2 is passed on as "--version 2", the default version 1 adds no option,
    // and a declared 0 means that the handler is not asked.
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "v2 DIR products --version 2"));
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "v1 DIR products"));
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "none DIR products"));
}

// A listing beyond the 64 KiB kept of a handler's output yields its complete lines only: the
// line the bound cuts is never read as an entry, and the rest is an "Invalid output" error.
TEST_F(HandlersTest, AListingOverTheOutputBoundKeepsItsCompleteLines) {
    // Each line is 31 bytes long, so 3000 of them make 93000 bytes, well over the bound of 65536.
    repo.addHandler("many",
                    "[ \"$2\" = products ] && i=0 && while [ $i -lt 3000 ]; do "
                    "printf 'product%05d\\t1.0\\tinstance%05d\\n' $i $i; i=$((i+1)); done");
    std::string listing;
    char line[64];
    for (int i = 0; i < 3000; ++i) {
        std::snprintf(line, sizeof line, "product%05d\t1.0\tinstance%05d\n", i, i);
        listing += line;
    }
    // Finds the last line end within the first 65536 bytes. 2114 whole lines take 65534 bytes, so
    // kept is 65534 and the two bytes of the next line that still fit are not used.
    const std::size_t kept = listing.rfind('\n', 64 * 1024 - 1) + 1;
    const auto instances = handlers.getInstances();
    std::size_t entries = 0;
    for (const auto& instance : instances) {
        for (const auto& product : instance.second) {
            EXPECT_EQ("1.0", product.second) << product.first;
            ++entries;
        }
    }
    // Product names are all different, so no entry overwrites another and the number of entries
    // equals the number of complete lines, 2114.
    EXPECT_EQ(std::count(listing.begin(), listing.begin() + kept, '\n'), entries);
    // The count covers the cut line from its start: 93000 - 65534 = 27466 bytes.
    EXPECT_EQ(
        (std::vector<std::string>{"Invalid output: [" + std::to_string(listing.size() - kept) +
                                  " more bytes dropped]\n"}),
        errorMessages());
}

// Nor is a "new_instance" reply over the bound one: its one whole line would be the bound's own.
TEST_F(HandlersTest, ANewInstanceReplyOverTheOutputBoundIsRefused) {
    // Prints 70000 letters and one line end. The bound falls before that line end, so no complete
    // line is kept and all 70001 bytes are reported as dropped.
    repo.addHandler("big",
                    "case \"$2\" in features) echo 'new_instance 1';; "
                    "new_instance) head -c 70000 /dev/zero | tr '\\0' A; echo;; esac");
    EXPECT_EQ("", handlers.getNewInstance("p"));
    EXPECT_EQ((std::vector<std::string>{"Invalid output: [70001 more bytes dropped]\n"}),
              errorMessages());
}

TEST_F(HandlersTest, LaterLinesOverwriteEarlierOnes) {
    // Both lines name the same product under the empty instance, so the second version replaces
    // the first without an error.
    repo.addHandler("h", "[ \"$2\" = products ] && printf 'p\\t1\\np\\t2\\n'");
    EXPECT_EQ("2", handlers.getInstances().at("").at("p"));
}

}  // namespace
}  // namespace key
}  // namespace velmora
