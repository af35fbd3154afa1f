// Updates of keys in a real repository from the project's key server.
#include "update/key_update.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "key/repository.h"
#include "tests/key_server_process.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {
namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::time_from_string;
using testing::setAnswer;

// Runs `updateKey` on a real repository directory against a real server process. A test installs a
// key that names this server, puts the new document and the scripted answer into `documents`, and
// then checks the outcome, the files on disk and the calls recorded by the handler. Opening a
// second `Repository` on the same path shows what was really written, apart from what the first
// one holds in memory.
class KeyUpdateTest : public ::testing::Test {
  protected:
    KeyUpdateTest() : server(documents.path()) {
        // The handler is added before the repository is opened, which is why `repository` is a
        // pointer filled in the constructor's body.
        repo.addHandler("recorder");
        repository.reset(new Repository(repo.path(), true));
    }

    // A key of `product` whose server is the test server.
    testing::XmlKeySpec served(const std::string& number, const std::string& version = "0001",
                               const std::string& product = "tarnel-unix") const {
        testing::XmlKeySpec fields = testing::keySpec(number, product, true);
        fields.version = version;
        fields.updateTicket = "s3cret-ticket";
        // Long past, so it never pushes a requested time back, and the tests see the time derived
        // from the server's answer.
        fields.updateDate = "2020-01-01";
        // The address is known only when the server runs, so it is put into each key's text here.
        // Two calls with equal arguments give equal text, which the backup check relies on.
        fields.extra =
            "  <key-server-url type=\"string\">" + server.address() + "</key-server-url>\n";
        return fields;
    }
    void install(const testing::XmlKeySpec& fields, const std::string& instance = "") {
        repository->insertKey(testing::xmlKeyText(fields), true, instance);
        // Installing a key calls the handlers too; those calls are dropped so that only the
        // update's own remain.
        repo.clearCalls();
    }
    std::string indexText() const { return testing::readText(repo / "registry.xml"); }

    // The order of these members matters: `server` is built from `documents`, so it must come
    // after it. Destruction runs in reverse, closing the repository and the server before their
    // directories go.
    testing::RepoDir repo;
    testing::TempDir documents;
    testing::KeyServerProcess server;
    std::unique_ptr<Repository> repository;
};

TEST_F(KeyUpdateTest, AnUpdateReplacesTheKeyKeepingItsInstanceAndABackup) {
    install(served("TNL.1"), "inst-9");
    // The file is named after the asking key, version 0001, but holds version 0002: the server
    // picks it by the number in the question.
    testing::writeText(documents / "TNL.1.0001.key", testing::xmlKeyText(served("TNL.1", "0002")));
    setAnswer(documents.path(), "TNL.1.0001",
              R"({"status": "updated", "next_check": "2031-05-07T13:05:09"})");

    const UpdateOutcome outcome = updateKey(*repository, "TNL.1.0001", {}, false);
    // Checked before the kind, so a failed update prints its reason before the assertion ends the
    // test.
    EXPECT_EQ("", outcome.message);
    ASSERT_EQ(UpdateOutcome::Updated, outcome.kind);
    EXPECT_EQ("TNL.1.0002", outcome.newId);
    const DateTime asked = time_from_string("2031-05-07 13:05:09");
    // The random delay allows 13:05:09 up to, but not including, 14:05:09.
    EXPECT_LE(asked, outcome.nextCheck);
    EXPECT_GT(asked + hours(1), outcome.nextCheck);

    // Read from disk again, so a change left only in memory would be noticed.
    Repository reread(repo.path(), false);
    ASSERT_EQ(1u, reread.getKeys().size());
    EXPECT_EQ("TNL.1.0002", reread.getKeys()[0]->getId());
    EXPECT_EQ("inst-9", reread.getKeys()[0]->getInstanceId());
    EXPECT_EQ(outcome.nextCheck, reread.getActiveKeyUpdateTime("TNL.1.0002"));
    ASSERT_EQ(1u, reread.getHistorySize());
    EXPECT_EQ("TNL.1.0001", reread.get_history_item(0).structGetValue("key_number").getString());
    // The backup must be the old document byte for byte, not a rewritten form of it.
    EXPECT_EQ(testing::xmlKeyText(served("TNL.1")), reread.getHistoryItemData(0));
    // The expected reschedule time is cut out of the second notice, as it is random. This also
    // proves that the notice and the handler were given the same text. The extra parentheses keep
    // the commas of the list from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::string>{
                  "recorder DIR install --id TNL.1.0002 --product tarnel-unix --replace TNL.1.0001",
                  "recorder DIR reschedule --id TNL.1.0002 --update-time " +
                      outcome.notices[1].substr(std::string("reschedule TNL.1.0002 ").size())}),
              repo.calls());
    EXPECT_EQ("install TNL.1.0002 tarnel-unix replacing TNL.1.0001", outcome.notices[0]);
}

TEST_F(KeyUpdateTest, AnswersThatInstallNothingLeaveTheRepositoryAsItWas) {
    install(served("TNL.1"));
    testing::writeText(documents / "other.key",
                       testing::xmlKeyText(served("WEB.1", "0001", "tarnel-web")));
    // The element is never closed, so the parser must reject it.
    testing::writeText(documents / "broken.key", "<key format=\"quillstone-3\">");
    const struct {
        const char* answer;
        std::string message;
    } cases[] = {
        {R"({"status": "updated", "document": "other.key"})",
         "Update for TNL.1.0001 is not a replacement: it is key WEB.1.0001 of product "
         "\"tarnel-web\""},
        {R"({"status": "fault", "fault_code": 3, "fault_string": "bad s3cret-ticket"})",
         server.address() + " answered fault 3: bad [update ticket]"},
        {R"({"status": "busy", "retry_after": 600})",
         server.address() + " answered HTTP status 503 (retry after 600 s)"},
    };
    // Taken once and compared after all cases, so a change made by any of them is caught.
    const std::string before = indexText();
    for (const auto& c : cases) {
        setAnswer(documents.path(), "TNL.1.0001", c.answer);
        // Both modes must refuse in the same words. The real run may come first because it is
        // expected to change nothing.
        for (const bool dryRun : {false, true}) {
            const UpdateOutcome outcome = updateKey(*repository, "TNL.1.0001", {}, dryRun);
            EXPECT_EQ(UpdateOutcome::Failed, outcome.kind) << c.answer;
            EXPECT_EQ(c.message, outcome.message);
            EXPECT_TRUE(outcome.notices.empty());
        }
    }
    setAnswer(documents.path(), "TNL.1.0001", R"({"status": "updated", "document": "broken.key"})");
    const UpdateOutcome broken = updateKey(*repository, "TNL.1.0001", {}, false);
    EXPECT_EQ(UpdateOutcome::Failed, broken.kind);
    // What follows the prefix is the parser's own wording, so only the start is compared.
    EXPECT_EQ(0u, broken.message.find("Update for TNL.1.0001 is not a valid key: "))
        << broken.message;
    EXPECT_EQ(before, indexText());
    EXPECT_TRUE(repo.calls().empty());
}

// A server answers for the key that asked and for nothing else: an answer that would also take
// the place of another key (here a single-instance key beside two keys of the same product)
// changes nothing, whatever order the directory lists the keys in.
TEST_F(KeyUpdateTest, AnAnswerThatWouldAlsoReplaceAnotherKeyIsRefused) {
    // The other key is inserted after the asking key in one round and before it in the next, so
    // the refusal cannot depend on which one is met first.
    for (const bool askingFirst : {true, false}) {
        testing::RepoDir fresh;
        fresh.addHandler("recorder");
        // Hides the fixture's repository: each round needs an empty one to control the order of
        // insertion.
        Repository repository(fresh.path(), true);
        testing::XmlKeySpec other = testing::keySpec("VXA.2", "vexa-unix", true);
        const testing::XmlKeySpec asking = served("TNL.1", "0001", "vexa-unix");
        if (!askingFirst) repository.insertKey(testing::xmlKeyText(other), true, "inst-b");
        repository.insertKey(testing::xmlKeyText(asking), true, "inst-a");
        if (askingFirst) repository.insertKey(testing::xmlKeyText(other), true, "inst-b");
        fresh.clearCalls();
        testing::XmlKeySpec single = served("TNL.1", "0002", "vexa-unix");
        // Both installed keys allow several instances and so live side by side. A single-instance
        // key of the same product conflicts with each of them, and thus would also displace
        // VXA.2.0001.
        single.multiple = false;
        testing::writeText(documents / "single.key", testing::xmlKeyText(single));
        setAnswer(documents.path(), "TNL.1.0001",
                  R"({"status": "updated", "document": "single.key"})");
        const std::string before = testing::readText(fresh / "registry.xml");

        // A dry run says what the change would do: the same refusal.
        for (const bool dryRun : {true, false}) {
            const UpdateOutcome outcome = updateKey(repository, "TNL.1.0001", {}, dryRun);
            EXPECT_EQ(UpdateOutcome::Failed, outcome.kind);
            EXPECT_EQ("Update for TNL.1.0001 would also replace key VXA.2.0001; refused",
                      outcome.message);
        }
        EXPECT_EQ(before, testing::readText(fresh / "registry.xml"));
        // The index alone would not show a stray file, so the key and backup directories are
        // checked as well.
        EXPECT_EQ(2u, fresh.entries("keys").size());
        EXPECT_TRUE(fresh.entries("backup").empty());
        EXPECT_TRUE(fresh.calls().empty());
    }
}

// Nor may its key take the id of another key, active or removed: lookups by id would reach
// the wrong key, and a key added again would take a removed key's history item and backup.
TEST_F(KeyUpdateTest, AnAnswerThatTakesAnotherKeysIdIsRefused) {
    // Removed first: ids that are equal without their dots reach the same key by id.
    testing::XmlKeySpec twin = testing::keySpec("TNL1", "tarnel-web");
    // Gives the id TNL1.0.001, which without dots is TNL10001, the same as TNL.1.0001.
    twin.version = "0.001";
    install(twin);
    // Removal leaves a history item behind, which is what the last case must run into.
    repository->removeKey("TNL1.0.001", true);
    install(served("TNL.1", "0001", "vexa-unix"));
    install(testing::keySpec("WEB.1", "tarnel-web"));
    install(testing::keySpec("OLD.1", "tarnel-win"));
    repository->removeKey("OLD.1.0001", true);
    // `install` clears the calls before the removal above, so whatever that removal recorded is
    // dropped here.
    repo.clearCalls();
    // The rows cover an active key's exact id, the same id with its dots moved (WEB1.0.001 against
    // WEB.1.0001), a removed key's exact id, and the asking key's id with its dots moved.
    const struct {
        const char* number;
        const char* version;
        std::string message;
    } cases[] = {
        {"WEB.1", "0001", "Update for TNL.1.0001 would take the id of key WEB.1.0001; refused"},
        {"WEB1", "0.001", "Update for TNL.1.0001 would take the id of key WEB.1.0001; refused"},
        {"OLD.1", "0001",
         "Update for TNL.1.0001 would take the id of removed key OLD.1.0001; refused"},
        // The asking key's own id with the dots moved: still another key's history item.
        {"TNL1", "0.001",
         "Update for TNL.1.0001 would take the id of removed key TNL1.0.001; refused"},
    };
    const std::string before = indexText();
    for (const auto& c : cases) {
        // It has the asking key's product, so it passes as a replacement, and it conflicts with no
        // other active key. That leaves the id as the sole reason to refuse.
        testing::XmlKeySpec taker = served(c.number, c.version, "vexa-unix");
        taker.multiple = false;  // a replacement of the asking key by the conflict rule
        testing::writeText(documents / "taker.key", testing::xmlKeyText(taker));
        setAnswer(documents.path(), "TNL.1.0001",
                  R"({"status": "updated", "document": "taker.key"})");
        for (const bool dryRun : {true, false}) {
            const UpdateOutcome outcome = updateKey(*repository, "TNL.1.0001", {}, dryRun);
            EXPECT_EQ(UpdateOutcome::Failed, outcome.kind);
            EXPECT_EQ(c.message, outcome.message);
        }
    }
    EXPECT_EQ(before, indexText());
    EXPECT_TRUE(repo.calls().empty());
}

TEST_F(KeyUpdateTest, CurrentAndRevokedKeysStayAndAreAskedAgainLater) {
    install(served("TNL.1"));
    const struct {
        const char* answer;
        UpdateOutcome::Kind kind;
        const char* message;
        // The lower bound of the next question: 24 h when the server names no time, and 2 h for
        // "+7200", which counts seconds from now.
        hours earliest;  // after now
    } cases[] = {
        {R"({"status": "current"})", UpdateOutcome::Current, "", hours(24)},
        {R"({"status": "current", "next_check": "+7200"})", UpdateOutcome::Current, "", hours(2)},
        {R"({"status": "revoked", "message": "refunded"})", UpdateOutcome::Revoked, "refunded",
         hours(24)},
    };
    for (const auto& c : cases) {
        setAnswer(documents.path(), "TNL.1.0001", c.answer);
        // Taken before the call for the lower bound; the upper bound reads the clock again
        // afterwards, so a slow call cannot fail the test.
        const DateTime now = get_current_time();
        const UpdateOutcome outcome = updateKey(*repository, "TNL.1.0001", {}, false);
        EXPECT_EQ(c.kind, outcome.kind) << c.answer;
        EXPECT_EQ(c.message, outcome.message);
        EXPECT_LE(now + c.earliest, outcome.nextCheck);
        EXPECT_GE(get_current_time() + c.earliest + hours(1), outcome.nextCheck);
        Repository reread(repo.path(), false);
        EXPECT_EQ(outcome.nextCheck, reread.getActiveKeyUpdateTime("TNL.1.0001"));
        // A revoked key must stay installed like a current one.
        EXPECT_EQ(1u, reread.getKeys().size());
    }
    // A time the server names in the past is not asked for at once.
    const DateTime now = get_current_time();
    // Three hours ago is raised to five minutes from now; with up to an hour of delay the result
    // lies between 5 and 65 minutes ahead.
    const DateTime next = nextQuestionTime(now - hours(3), now);
    EXPECT_LE(now + minutes(5), next);
    EXPECT_GT(now + minutes(65), next);
}

TEST_F(KeyUpdateTest, ADryRunAsksButChangesNothing) {
    install(served("TNL.1"));
    testing::writeText(documents / "TNL.1.0001.key", testing::xmlKeyText(served("TNL.1", "0002")));
    setAnswer(documents.path(), "TNL.1.0001",
              R"({"status": "updated", "next_check": "2031-05-07T13:05:09"})");
    const std::string before = indexText();
    const UpdateOutcome outcome = updateKey(*repository, "TNL.1.0001", {}, true);
    EXPECT_EQ(UpdateOutcome::Updated, outcome.kind);
    // ASSERT, because both notices are read by index below.
    ASSERT_EQ(2u, outcome.notices.size());
    EXPECT_EQ("install TNL.1.0002 tarnel-unix replacing TNL.1.0001", outcome.notices[0]);
    // The text stops after the first digit of the hour: the random delay moves 13:05:09 to as late
    // as 14:05:08, so the hour is 13 or 14.
    EXPECT_EQ(0u, outcome.notices[1].find("reschedule TNL.1.0002 2031-05-07 1"));
    // A dry run still puts its question to the server; it holds back only the changes.
    EXPECT_EQ(1u, server.requests().size());
    EXPECT_EQ(before, indexText());
    EXPECT_TRUE(repo.calls().empty());
}

TEST_F(KeyUpdateTest, AKeyWithoutAServerIsNotAsked) {
    // Built without `served`, so the key carries no server address.
    install(testing::keySpec("TNL.1"));
    const UpdateOutcome outcome = updateKey(*repository, "TNL.1.0001", {}, false);
    EXPECT_EQ(UpdateOutcome::NoServer, outcome.kind);
    EXPECT_EQ("Key TNL.1.0001 names no key server", outcome.message);
    // The server is running and could have answered; no question may reach it.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace key
}  // namespace velmora
