// The test build of qv-engine-kv updating its sandbox repository's keys from the project's key
// server, both as real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <sstream>

#include "key/dates.h"
#include "key/index_file.h"
#include "tests/daemon_sandbox.h"
#include "tests/key_server_process.h"
#include "tests/test_util.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using testing::DaemonSandbox;
using testing::eventually;
using testing::setAnswer;

// Runs the daemon against real key server processes and checks what an update attempt leaves
// behind. Each test prepares the keys and the servers' answers first and starts the daemon last,
// because the keys' update date is long past and makes them due at once. Results are then polled
// from the calls log that the recorder handler fills, the daemon's reported log and the index. The
// fixture's destructor checks that this ticket, which served() puts into its keys, has not shown
// up in the reported log.
const char* const kTicket = "s3cret-ticket";

std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> result;
    std::istringstream in(testing::readText(path));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The reported line that begins with `prefix`, or "".
std::string reportedLine(const std::string& prefix) {
    for (const std::string& line : lines(DaemonSandbox::reported())) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return std::string();
}

// The time at the end of a reported line: "... at 2031-05-07 13:05:09".
key::DateTime timeAtEnd(const std::string& line) {
    // 19 is the length of "2031-05-07 13:05:09". A shorter line, such as the "" of reportedLine,
    // makes substr throw, so callers first assert that the line is there.
    return boost::posix_time::time_from_string(line.substr(line.size() - 19));
}

// The sandbox is declared before the other members because its constructor empties the root
// directory, and only then can the calls log be written there. It is also destroyed last, so the
// daemon is killed after the test's own servers and the documents directory are gone.
class DaemonUpdateTest : public ::testing::Test {
  protected:
    DaemonUpdateTest() : calls_(DaemonSandbox::root() / "calls.log") {
        testing::writeText(calls_, "");
        ::chmod(calls_.c_str(), 0666);
        // A handler call leaves one line made of its second and fourth arguments, as in "install
        // UPD.1.0002".
        sandbox.addHandler("recorder", "echo \"$2 $4\" >>'" + calls_.string() + "'");
    }
    ~DaemonUpdateTest() override {
        // The update ticket goes to the key server and nowhere else.
        EXPECT_EQ(std::string::npos, testing::readText(DaemonSandbox::reported()).find(kTicket));
    }

    // A key of the sandbox, due since long ago, whose server is at `address`.
    void addServedKey(const std::string& number, const std::string& address,
                      const std::string& extra = "") const {
        sandbox.addKey("key" + number, served(number, "0001", address, extra));
    }
    static testing::XmlKeySpec served(const std::string& number, const std::string& version,
                                      const std::string& address, const std::string& extra = "") {
        testing::XmlKeySpec fields = testing::keySpec(number, "tarnel-unix", true);
        fields.version = version;
        // Long past, so the key is due as soon as the daemon starts. The test of failed attempts
        // also expects to find this date unchanged in the index.
        fields.updateDate = "2020-01-01";
        fields.updateTicket = kTicket;
        fields.extra =
            "  <key-server-url type=\"string\">" + address + "</key-server-url>\n" + extra;
        return fields;
    }
    void settings(const std::string& text) const {
        testing::writeText(DaemonSandbox::root() / "qv-engine-kv.conf", text);
    }
    key::DateTime updateTime(const std::string& id) const {
        try {
            return xmlrpc_util::time_from_xmlrpc(
                sandbox.index().structGetValue("active").structGetValue(id).structGetValue(
                    "update_time"));
        } catch (...) {
            // A missing index or key gives a default time, not an exception, so polling code need
            // not catch anything itself.
            return key::DateTime();
        }
    }
    bool called(const std::string& line) const {
        const auto all = lines(calls_);
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    DaemonSandbox sandbox;
    fs::path calls_;
    testing::TempDir documents;
};

TEST_F(DaemonUpdateTest, ADueKeyIsUpdatedAndItsHandlersHearIt) {
    testing::KeyServerProcess server(documents.path());
    addServedKey("UPD.1", server.address());
    // The server's copy is filed under the number being asked for, 0001, while its content is
    // version 0002, the key to be installed.
    testing::writeText(documents / "UPD.1.0001.key",
                       testing::xmlKeyText(served("UPD.1", "0002", server.address())));
    setAnswer(documents.path(), "UPD.1.0001",
              R"({"status": "updated", "next_check": "2031-05-07T13:05:09"})");
    ASSERT_NE(0, DaemonSandbox::start());

    EXPECT_TRUE(eventually([&] { return called("install UPD.1.0002"); }));
    EXPECT_TRUE(eventually([&] { return called("reschedule UPD.1.0002"); }));
    const std::string prefix = "<6>Key UPD.1.0001 updated to UPD.1.0002; next check at ";
    ASSERT_TRUE(eventually([&] { return !reportedLine(prefix).empty(); }));
    const std::string logged = reportedLine(prefix);
    const key::DateTime asked = boost::posix_time::time_from_string("2031-05-07 13:05:09");
    // The server's time is a lower bound: any time from 13:05:09 up to, but not including,
    // 14:05:09 will do, and the log and the index must then agree on it.
    EXPECT_LE(asked, timeAtEnd(logged));
    EXPECT_GT(asked + hours(1), timeAtEnd(logged));
    EXPECT_TRUE(eventually([&] { return updateTime("UPD.1.0002") == timeAtEnd(logged); }));
    const XmlRpcValue history = sandbox.index().structGetValue("history");
    ASSERT_EQ(1, history.arraySize());
    EXPECT_EQ("UPD.1.0001", history.arrayGetItem(0).structGetValue("key_number").getString());
    // A single request shows that the update did not lead to a second question straight away. Its
    // text must hold the ticket, the counterpart to the destructor's check of the log.
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_NE(std::string::npos,
              server.requests()[0].find(std::string("\"update_ticket\": \"") + kTicket + "\""));
}

TEST_F(DaemonUpdateTest, CurrentAndRevokedKeysAreAskedAgainLater) {
    testing::KeyServerProcess server(documents.path());
    addServedKey("CUR.1", server.address());
    addServedKey("REV.1", server.address());
    setAnswer(documents.path(), "CUR.1.0001",
              R"({"status": "current", "next_check": "2031-05-07T13:05:09"})");
    // The message holds a line break followed by "<3>", which written raw would read as a separate
    // report of another priority. The expected line further down has the break as \x0a within one
    // line.
    setAnswer(documents.path(), "REV.1.0001",
              R"({"status": "revoked", "message": "refunded\n<3>forged line"})");
    // Taken before the start, so it precedes the daemon's own reading of the clock and 24 hours
    // after it is a true lower bound.
    const key::DateTime before = key::get_current_time();
    ASSERT_NE(0, DaemonSandbox::start());

    EXPECT_TRUE(eventually([&] { return called("reschedule CUR.1.0001"); }));
    EXPECT_TRUE(eventually([&] { return called("reschedule REV.1.0001"); }));
    const key::DateTime asked = boost::posix_time::time_from_string("2031-05-07 13:05:09");
    EXPECT_TRUE(eventually([&] { return updateTime("CUR.1.0001") >= asked; }));
    EXPECT_GT(asked + hours(1), updateTime("CUR.1.0001"));
    // The line is logged after the index is written.
    EXPECT_TRUE(eventually([] { return !reportedLine("<6>Key CUR.1.0001 ").empty(); }));
    EXPECT_EQ("<6>Key CUR.1.0001 is current; next check at " +
                  key::handlerTimeText(updateTime("CUR.1.0001")),
              reportedLine("<6>Key CUR.1.0001 "));
    // Revoked: the key stays, a warning says so, and the server is asked again in a day.
    EXPECT_TRUE(eventually([&] { return updateTime("REV.1.0001") >= before + hours(24); }));
    EXPECT_GE(key::get_current_time() + hours(25), updateTime("REV.1.0001"));
    EXPECT_TRUE(eventually([] { return !reportedLine("<4>Key REV.1.0001 ").empty(); }));
    EXPECT_EQ(
        "<4>Key REV.1.0001 was revoked by its key server: refunded\\x0a<3>forged line; it stays "
        "installed, "
        "next check at " +
            key::handlerTimeText(updateTime("REV.1.0001")),
        reportedLine("<4>Key REV.1.0001 "));
    EXPECT_EQ(2u, server.requests().size());
}

TEST_F(DaemonUpdateTest, FailedAttemptsBackOffAndChangeNothing) {
    // Two seconds is well below the 30 by which HNG.1's answer is delayed, so that attempt ends by
    // time-out.
    settings("key_server_timeout = 2\n");
    testing::KeyServerProcess server(documents.path());
    // Three days ahead in UTC. Only FLT.1 is given this field here, for the extra expiry report
    // checked at the end.
    const std::string expiry = boost::gregorian::to_iso_extended_string(
        boost::gregorian::day_clock::universal_day() + boost::gregorian::days(3));
    addServedKey("FLT.1", server.address(),
                 "  <expiration-date type=\"date\">" + expiry + "</expiration-date>\n");
    addServedKey("BSY.1", server.address());
    addServedKey("GRB.1", server.address());
    addServedKey("HNG.1", server.address());
    setAnswer(documents.path(), "FLT.1.0001",
              R"({"status": "fault", "fault_code": 7, "fault_string": "no such ticket"})");
    setAnswer(documents.path(), "BSY.1.0001", R"({"status": "busy", "retry_after": 3600})");
    setAnswer(documents.path(), "GRB.1.0001", R"({"status": "garbage"})");
    setAnswer(documents.path(), "HNG.1.0001", R"({"status": "current", "delay": 30})");
    const key::DateTime before = key::get_current_time();
    ASSERT_NE(0, DaemonSandbox::start());

    const std::string at = server.address();
    // The windows count from the clock before the daemon ran. BSY.1's server asks for 3600 s, so
    // its next attempt lies between 60 and 61 minutes after that; the others are due again within
    // 6 minutes, which includes the start and, for HNG.1, the 2 s wait.
    const struct {
        const char* id;
        std::string reason;
        key::DateTime earliest, latest;  // of the next attempt
    } cases[] = {
        {"FLT.1.0001", at + " answered fault 7: no such ticket", before, before + minutes(6)},
        {"BSY.1.0001", at + " answered HTTP status 503 (retry after 3600 s)",
         before + seconds(3600), before + minutes(61)},
        {"GRB.1.0001",
         at + " sent no valid answer: XML-RPC response must consist of a <methodResponse> "
              "element.  This has a <html> instead.",
         before, before + minutes(6)},
        {"HNG.1.0001", "No answer from " + at + " within 2 s", before, before + minutes(6)},
    };
    for (const auto& c : cases) {
        const std::string prefix =
            std::string("<4>Update of key ") + c.id + " failed (attempt 1): ";
        ASSERT_TRUE(eventually([&] { return !reportedLine(prefix).empty(); }, 30)) << c.id;
        const std::string line = reportedLine(prefix);
        // The line's own last 19 characters are put into the expected text, so this compares all
        // but the time, which the two bounds below check.
        EXPECT_EQ(prefix + c.reason + "; next attempt at " + line.substr(line.size() - 19), line);
        EXPECT_LE(c.earliest, timeAtEnd(line)) << c.id;
        EXPECT_GE(c.latest, timeAtEnd(line)) << c.id;
        // The next attempt's time is in the report only; the index still holds the date the key
        // came with.
        EXPECT_EQ(boost::gregorian::date(2020, 1, 1), updateTime(c.id).date()) << c.id;
    }
    EXPECT_EQ("<3>Key FLT.1.0001 expires on " + expiry + " and cannot be updated: " + at +
                  " answered fault 7: no such ticket",
              reportedLine("<3>Key FLT.1.0001 "));
    // Neither install nor reschedule: handlers hear nothing of a failed attempt.
    EXPECT_TRUE(lines(calls_).empty());
}

TEST_F(DaemonUpdateTest, KeyServersAreTrustedOnlyWithAValidCertificate) {
    const fs::path tls = DaemonSandbox::root() / "tls";
    fs::create_directory(tls);
    const testing::TestCertificates made = testing::makeTestCertificates(tls);
    ::chmod(made.ca.c_str(), 0644);
    // The daemon checks both servers against this CA. TLS.1 getting its answer shows that the
    // setting works, so BAD.1 fails for its certificate's host name and not for want of a CA.
    settings("key_server_ca_file = " + made.ca.string() + "\n");
    testing::TempDir elsewhereDocuments;
    testing::KeyServerProcess trusted(documents.path(), made.cert, made.key);
    testing::KeyServerProcess elsewhere(elsewhereDocuments.path(), made.wrongHost,
                                        made.wrongHostKey);
    addServedKey("TLS.1", trusted.address());
    addServedKey("BAD.1", elsewhere.address());
    setAnswer(documents.path(), "TLS.1.0001", R"({"status": "current"})");
    ASSERT_NE(0, DaemonSandbox::start());

    EXPECT_TRUE(eventually([&] { return called("reschedule TLS.1.0001"); }));
    const std::string prefix = "<4>Update of key BAD.1.0001 failed (attempt 1): ";
    ASSERT_TRUE(eventually([&] { return !reportedLine(prefix).empty(); }));
    const std::string line = reportedLine(prefix);
    EXPECT_EQ(prefix + "Cannot ask " + elsewhere.address() +
                  ": SSL: no alternative certificate subject name matches target host name "
                  "'127.0.0.1'; next attempt at " +
                  line.substr(line.size() - 19),
              line);
    // The ticket travels in the request, so the connection has to be given up before anything is
    // sent; a request recorded here would mean the ticket had reached a server with the wrong
    // name.
    EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace velmora
