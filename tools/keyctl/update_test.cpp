// qv-keyctl's update and handlers commands, run as a process against a key server on this
// machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <sstream>

#include "key/repository.h"
#include "run/forkexec.h"
#include "tests/key_server_process.h"
#include "tests/repo_fixture.h"
#include "tools/keyctl/keyctl_test_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace {

using testing::keyctl;
using testing::KeyctlTest;
using testing::keySpec;
using testing::Result;
using testing::XmlKeySpec;
using testing::xmlKeyText;

// A failing handler neither undoes nor fails the change it was told about: insert and remove both
// still exit with 0, and the failure shows up only as a warning.
TEST_F(KeyctlTest, ChangesReportHandlerFailuresAsWarnings) {
    // The handler writes "bad" with a line break to standard error and exits with 3. The expected
    // words "exit status 3: bad" hold both facts on one line, so the trailing break has to be gone
    // by then.
    repo.addHandler("zz-broken", "echo bad >&2; exit 3");
    const Result r = run({"insert", file("a.xml")});
    EXPECT_EQ(0, r.status);
    // Worded as the service's log words it.
    const std::string handler = (repo / "restart" / "zz-broken").string();
    const std::string words = "Handler " + handler + " failed on install: exit status 3: bad";
    // The comparison covers the whole of standard error, so a second warning, or one about another
    // handler, would fail here too.
    EXPECT_EQ("qv-keyctl: warning: " + words + "\n", r.err);
    // With --json, an object that names its kind and the handler.
    const Result json = run({"remove", "A.1.0001", "--json"});
    EXPECT_EQ(0, json.status);
    // The warning travels inside the result object. Its "handler" field is relative to the
    // repository, while the message keeps the full path.
    EXPECT_EQ(
        "{\"result\":\"removed\",\"id\":\"A.1.0001\",\"warnings\":[{\"kind\":\"handler-"
        "failed\",\"handler\":\"restart/zz-broken\",\"message\":\"Handler " +
            handler + " failed on remove: exit status 3: bad\"}]}\n",
        json.out);
}

// What would run, and why the rest does not; a refused handler is a warning of every change.
TEST_F(KeyctlTest, HandlersShowsWhatRunsAndWhy) {
    // The dot puts this name outside the accepted characters, so the entry is skipped for its
    // name. "loose" has an accepted name and is refused for its mode, 0775, which lets the group
    // write.
    repo.addHandler("h.dpkg-old");
    repo.addHandler("loose");
    ::chmod((repo / "restart" / "loose").c_str(), 0775);
    // Without the header line the output is exactly one tab-separated row per entry, which the
    // comparison below relies on.
    const Result listed = run({"handlers", "-H"});
    EXPECT_EQ(0, listed.status) << listed.err;
    // The row for "h" belongs to a handler this test does not add, so the repository must hold it
    // already. The words "group root" hold only where the files belong to that group.
    EXPECT_EQ(
        "restart/h\truns\t-\n"
        "restart/h.dpkg-old\tskipped\tname not run (only letters, digits, \"_\" and \"-\")\n"
        "restart/loose\trefused\twritable by group root\n",
        listed.out);
    EXPECT_EQ(
        "[{\"handler\":\"restart/h\",\"verdict\":\"runs\",\"reason\":null},"
        "{\"handler\":\"restart/h.dpkg-old\",\"verdict\":\"skipped\",\"reason\":\"name not "
        "run (only letters, digits, \\\"_\\\" and \\\"-\\\")\"},"
        "{\"handler\":\"restart/loose\",\"verdict\":\"refused\",\"reason\":\"writable "
        "by group root\"}]\n",
        run({"handlers", "--json"}).out);
    // The same directory seen from a change: the refused "loose" is warned about, while the
    // skipped "h.dpkg-old" leaves no trace.
    const Result inserted = run({"insert", file("a.xml")});
    EXPECT_EQ(0, inserted.status);
    EXPECT_EQ("qv-keyctl: warning: Refusing handler restart/loose: writable by group root\n",
              inserted.err);

    ::chmod((repo / "restart").c_str(), 0757);
    // Mode 0757 lets others write to the directory itself. No entry is listed then: the command
    // fails as a whole, with one error and status 1.
    const Result refused = run({"handlers"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("qv-keyctl: Refusing handler directory " + (repo / "restart").string() +
                  ": writable by others\n",
              refused.err);
    ::chmod((repo / "restart").c_str(), 0755);
}

// A key due since long ago whose server is `address`.
XmlKeySpec servedKey(const std::string& number, const std::string& version,
                     const std::string& address) {
    // Number and version together form the id: "A.1" with "0001" gives A.1.0001. The ticket is a
    // recognisable word, which the dry run test searches for in all output.
    XmlKeySpec fields = keySpec(number);
    fields.version = version;
    fields.updateDate = "2020-01-01";
    fields.updateTicket = "s3cret-ticket";
    fields.extra = "  <key-server-url type=\"string\">" + address + "</key-server-url>\n";
    return fields;
}

// Sets up one key for each of three outcomes: A.1.0001 has a newer document waiting, B.1.0001 is
// answered as current, and C.1.0001 names no server at all.
class KeyctlUpdateTest : public KeyctlTest {
  protected:
    KeyctlUpdateTest() : server(documents.path()) {
        key::Repository repository(repo.path(), true);
        repository.insertKey(xmlKeyText(servedKey("A.1", "0001", server.address())), true, "");
        XmlKeySpec current = servedKey("B.1", "0001", server.address());
        // A product of its own keeps this key from conflicting with A.1.0001, which inserting it
        // would otherwise replace.
        current.product = "vexa-unix";
        repository.insertKey(xmlKeyText(current), true, "");
        XmlKeySpec unserved = keySpec("C.1", "lorva-web");
        unserved.updateDate = "2020-01-01";
        repository.insertKey(xmlKeyText(unserved), true, "");
        // The file is named after the key being asked about, A.1.0001, but holds its successor
        // with version 0002.
        testing::writeText(documents / "A.1.0001.key",
                           xmlKeyText(servedKey("A.1", "0002", server.address())));
        testing::setAnswer(documents.path(), "A.1.0001",
                           R"({"status": "updated", "next_check": "2031-05-07T13:05:09"})");
        testing::setAnswer(documents.path(), "B.1.0001",
                           R"({"status": "current", "next_check": "2031-06-01T00:00:00"})");
        // The insertions above may already have told the handler something; the tests must see
        // just the calls of their own commands.
        repo.clearCalls();
    }
    // Reads the stored time back instead of repeating the server's, since the two may differ.
    // "2031-05-07T13:05:09" has its T at position 10 and becomes "2031-05-07 13:05:09 UTC", the
    // form the tool prints.
    std::string updateTimeOf(const std::string& id) const {
        const key::DateTime time = key::Repository(repo.path(), false).getActiveKeyUpdateTime(id);
        std::string text = boost::posix_time::to_iso_extended_string(time);
        text[10] = ' ';
        return text + " UTC";
    }

    // Must stay declared before the server: members are initialised in declaration order, and the
    // server is constructed from this directory's path.
    testing::TempDir documents;
    testing::KeyServerProcess server;
};

TEST_F(KeyctlUpdateTest, UpdateAsksNowInstallsAndSaysWhatHappened) {
    const Result r = run({"update", "--all"});
    EXPECT_EQ(0, r.status) << r.err;
    // One line per key, in the repository's order.
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // Sorting both sides' lines by id makes the comparison independent of the order in which the
    // repository returns its keys.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ((std::vector<std::string>{
                  "A.1.0001: updated to A.1.0002, next check at " + updateTimeOf("A.1.0002"),
                  "B.1.0001: current, next check at " + updateTimeOf("B.1.0001"),
                  "C.1.0001: skipped: names no key server"}),
              lines);
    EXPECT_EQ("", r.err);
    const auto calls = repo.calls();
    EXPECT_NE(calls.end(),
              std::find(calls.begin(), calls.end(),
                        "h DIR install --id A.1.0002 --product tarnel-unix --replace A.1.0001"));
    // Three keys but two requests: C.1.0001 names no server, so nobody is asked about it.
    EXPECT_EQ(2u, server.requests().size());

    testing::setAnswer(documents.path(), "B.1.0001",
                       R"({"status": "fault", "fault_code": 7, "fault_string": "no"})");
    // A failed key turns the exit status to 1, yet its line is still part of the normal output.
    const Result failed = run({"update", "B.1.0001"});
    EXPECT_EQ(1, failed.status);
    EXPECT_EQ("B.1.0001: failed: " + server.address() + " answered fault 7: no\n", failed.out);
    // Wrong usage gives 2, not 1: neither id nor --all, both of them, and an option that belongs
    // to another command.
    EXPECT_EQ(2, run({"update"}).status);
    EXPECT_EQ(2, run({"update", "A.1.0002", "--all"}).status);
    EXPECT_EQ(2, run({"list", "--dry-run"}).status);
}

TEST_F(KeyctlUpdateTest, ADryRunShowsWhatTheHandlersWouldHearAndChangesNothing) {
    // Kept so that the index can be compared byte for byte after both dry runs.
    const std::string index = testing::readText(repo / "registry.xml");
    const Result r = run({"update", "A.1.0001", "--dry-run"});
    EXPECT_EQ(0, r.status) << r.err;
    // Only the start of the time is matched, because the rest is drawn anew in each run.
    const std::string::size_type at = r.out.find(", next check at 2031-05-07 1");
    ASSERT_NE(std::string::npos, at) << r.out;
    // The handlers hear the time without its zone; the text says it.
    const std::string next = r.out.substr(at + 16, 19);
    // ", next check at " has 16 characters and the time 19, so the zone starts at 16 + 19 = 35.
    EXPECT_EQ(" UTC", r.out.substr(at + 35, 4));
    EXPECT_EQ("A.1.0001: updated to A.1.0002, next check at " + next +
                  " UTC\n  would tell restart/h: install A.1.0002 tarnel-unix replacing A.1.0001"
                  "\n  would tell restart/h: reschedule A.1.0002 " +
                  next + "\n",
              r.out);
    const Result json = run({"update", "A.1.0001", "--dry-run", "--json"});
    // Position 0 means the output starts with this text; it stops at the first digit of the hour
    // because this run draws its own time.
    EXPECT_EQ(0u,
              json.out.find("{\"dry_run\":true,\"keys\":[{\"id\":\"A.1.0001\",\"outcome\":"
                            "\"updated\",\"new_id\":\"A.1.0002\",\"next_check\":\"2031-05-07T1"))
        << json.out;
    // The server said nothing more: null, as for every absent value.
    EXPECT_NE(std::string::npos, json.out.find("Z\",\"message\":null,\"notices\":[")) << json.out;
    // What each handler would hear, as the text says it (the next check is drawn anew).
    EXPECT_NE(std::string::npos,
              json.out.find("\"notices\":[{\"kind\":\"install\",\"handler\":\"restart/h\","
                            "\"message\":\"install A.1.0002 tarnel-unix replacing A.1.0001\"},"
                            "{\"kind\":\"reschedule\",\"handler\":\"restart/h\",\"message\":"
                            "\"reschedule A.1.0002 2031-05-07 1"))
        << json.out;
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));
    EXPECT_TRUE(repo.calls().empty());
    // The update ticket must not appear on either stream, in text or in JSON.
    EXPECT_EQ(std::string::npos, (r.out + r.err + json.out + json.err).find("s3cret"));
}

}  // namespace
}  // namespace velmora
