// The key server protocol against the project's key server, a real process on 127.0.0.1.
#include "update/key_server_client.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

#include "tests/key_server_process.h"
#include "tests/test_util.h"

namespace velmora {
namespace key {
namespace {

using testing::KeyServerProcess;
using testing::setAnswer;

// Each test starts its own server process on a temporary directory and scripts it with
// `setAnswer`, which leaves an answer there for one key number. An answer set later holds for the
// next call to the same running process, so a test can ask repeatedly without a restart. Failures
// are compared as complete messages, since the wording, the masking and the limits are all part of
// what is checked.
class KeyServerClientTest : public ::testing::Test {
  protected:
    UpdateRequest request(const std::string& address) const {
        // Filled by position: address, key number, product, ticket, instance id. All five are
        // strings, so a swapped pair would still compile. The ticket's text is what the masking
        // checks below look for in messages.
        return {address, "TNL.00000001.0001", "tarnel-unix", "s3cret-ticket", "inst-7"};
    }
    // Turns the expected exception into its text, so a table of cases can compare it. An exception
    // of another type passes through and fails the test.
    std::string failure(const UpdateRequest& asked, const KeyServerOptions& options = {}) {
        try {
            askForUpdate(asked, options);
        } catch (const ExUpdateFailed& e) {
            return e.what();
        }
        // A call that succeeds gives this text, which no expected message equals, so a missing
        // failure shows up as a mismatch.
        return "no failure";
    }

    testing::TempDir temp;
};

TEST_F(KeyServerClientTest, TheCallCarriesTheKeyAndTheAnswersAreRead) {
    KeyServerProcess server(temp.path());
    // The answer set next names no document; the server then sends the file named after the asking
    // key's number.
    testing::writeText(temp / "TNL.00000001.0001.key", "<key>new</key>\n");
    setAnswer(
        temp.path(), "TNL.00000001.0001",
        R"({"status": "updated", "next_check": "2031-05-07T13:05:09", "message": "renewed"})");
    const UpdateAnswer updated = askForUpdate(request(server.address()), {});
    EXPECT_EQ(UpdateAnswer::Updated, updated.status);
    EXPECT_EQ("<key>new</key>\n", updated.document);
    EXPECT_EQ(boost::posix_time::time_from_string("2031-05-07 13:05:09"), updated.nextCheck);
    EXPECT_EQ("renewed", updated.message);
    // ASSERT, not EXPECT: the next check reads element 0, which must exist.
    ASSERT_EQ(1u, server.requests().size());
    // The raw literal is closed around `QV_VERSION`, so the version is joined in by the
    // preprocessor's string pasting. The whole call is compared, so a member added, dropped or
    // renamed fails here.
    EXPECT_EQ(R"({"client": "qv-engine-kv/)" QV_VERSION R"(", "instance_id": "inst-7", )"
              R"("key_number": "TNL.00000001.0001", "product": "tarnel-unix", )"
              R"("update_ticket": "s3cret-ticket"})",
              server.requests()[0]);

    // With neither `next_check` nor `message` in the answer, the fields must keep their "not said"
    // values instead of failing the call.
    setAnswer(temp.path(), "TNL.00000001.0001", R"({"status": "current"})");
    const UpdateAnswer current = askForUpdate(request(server.address()), {});
    EXPECT_EQ(UpdateAnswer::Current, current.status);
    EXPECT_TRUE(current.nextCheck.is_not_a_date_time());
    EXPECT_EQ("", current.message);

    setAnswer(temp.path(), "TNL.00000001.0001",
              R"({"status": "revoked", "message": "refunded; ticket s3cret-ticket void"})");
    // The server repeats the ticket in an ordinary, successful answer: masking must cover these
    // messages too, not just errors.
    const UpdateAnswer revoked = askForUpdate(request(server.address()), {});
    EXPECT_EQ(UpdateAnswer::Revoked, revoked.status);
    EXPECT_EQ("refunded; ticket [update ticket] void", revoked.message);
}

TEST_F(KeyServerClientTest, AnswersThatAreNotAnswersFail) {
    KeyServerProcess server(temp.path());
    const std::string at = server.address();
    // Exactly the limit of 1024 * 1024 = 1048576 bytes, which alone would still be accepted; the
    // XML-RPC elements around it take the answer over.
    testing::writeText(temp / "big.key", std::string(1024 * 1024, 'k'));
    const struct {
        const char* answer;
        // A `std::string`, because the expected text starts with an address known only once the
        // server runs.
        std::string message;
    } cases[] = {
        {R"({"status": "fault", "fault_code": 7, "fault_string": "ticket s3cret-ticket unknown"})",
         at + " answered fault 7: ticket [update ticket] unknown"},
        {R"({"status": "garbage"})",
         at + " sent no valid answer: XML-RPC response must consist of a <methodResponse> "
              "element.  This has a <html> instead."},
        {R"({"status": "busy", "retry_after": 120})",
         at + " answered HTTP status 503 (retry after 120 s)"},
        {R"({"status": "busy", "retry_after": 999999})",
         at + " answered HTTP status 503 (retry after 86400 s)"},
        {R"({"status": "bogus"})", at + " sent no valid answer: unknown status \"bogus\""},
        // What xmlrpc-c's own parser would crash on or expand without bound never reaches it.
        {R"({"status": "raw", "body": "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><methodResponse><params><param><value><string>&b;</string></value></param></params></methodResponse>"})",
         at + " sent no valid answer: A document type declaration is not accepted"},
        {R"({"status": "raw", "body": "<methodResponse><params><param><value><ex:i8>zz</ex:i8></value></param></params></methodResponse>"})",
         at + " sent no valid answer: Not an integer in <ex:i8>: \"zz\""},
        {R"({"status": "updated", "document": "missing.key"})", at + " answered HTTP status 500"},
        {R"({"status": "updated", "document": "big.key"})",
         "The answer of " + at + " is larger than 1048576 bytes"},
    };
    // The two "busy" rows differ in the cap: 120 s is passed on as it is, 999999 s is cut to 24 h
    // = 86400 s. The streamed answer tells which row failed.
    for (const auto& c : cases) {
        setAnswer(temp.path(), "TNL.00000001.0001", c.answer);
        EXPECT_EQ(c.message, failure(request(at))) << c.answer;
    }
    // `failure` keeps only the text, so the wait a caller would act on needs a catch of its own.
    setAnswer(temp.path(), "TNL.00000001.0001", R"({"status": "busy", "retry_after": 120})");
    try {
        askForUpdate(request(at), {});
        FAIL();
    } catch (const ExUpdateFailed& e) {
        EXPECT_EQ(120, e.retryAfter().count());
    }
}

TEST_F(KeyServerClientTest, ASlowServerEndsTheCallAtTheTimeLimitOrAStop) {
    KeyServerProcess server(temp.path());
    // The delay of 30 s lies well beyond the 1 s limit below, but within the default 60 s that the
    // interrupted call keeps. If the stop were ignored, that call would end in a valid answer and
    // "no failure".
    setAnswer(temp.path(), "TNL.00000001.0001", R"({"status": "current", "delay": 30})");
    KeyServerOptions options;
    options.timeout = std::chrono::seconds(1);
    EXPECT_EQ("No answer from " + server.address() + " within 1 s",
              failure(request(server.address()), options));

    KeyServerOptions stopping;
    stopping.interrupted = [] { return true; };
    EXPECT_EQ("Asking " + server.address() + " was interrupted",
              failure(request(server.address()), stopping));
}

TEST_F(KeyServerClientTest, OnlyHttpsLeavesThisMachine) {
    // These go through `askForUpdate`, which shows that the call itself applies the address check.
    // The second row also shows that user name and password are left out of the refusal.
    const struct {
        const char* address;
        const char* message;
    } refused[] = {
        {"http://keys.tarnel.example/xmlrpc",
         "Refusing key server address \"http://keys.tarnel.example/xmlrpc\": https is required "
         "(http only to this machine)"},
        {"http://panel:pw@10.0.0.1/",
         "Refusing key server address \"http://10.0.0.1/\": https is required (http only to "
         "this machine)"},
        {"ftp://127.0.0.1/",
         "Refusing key server address \"ftp://127.0.0.1/\": https is required "
         "(http only to this machine)"},
        {"no address", "Not a key server address: \"no address\""},
    };
    for (const auto& c : refused) EXPECT_EQ(c.message, failure(request(c.address))) << c.address;
    for (const char* allowed : {"https://keys.tarnel.example/xmlrpc", "http://127.0.0.2:1/",
                                "http://[::1]:1/", "http://LocalHost:1/"}) {
        EXPECT_NO_THROW(checkKeyServerAddress(allowed)) << allowed;
    }
}

TEST_F(KeyServerClientTest, TlsIsVerifiedAgainstTheConfiguredStore) {
    const testing::TempDir certificates;
    const testing::TestCertificates made = testing::makeTestCertificates(certificates.path());
    KeyServerProcess trusted(temp.path(), made.cert, made.key);
    KeyServerOptions withCa;
    withCa.caFile = made.ca.string();
    // No answer was set for this server, and it then says "current"; reaching that status proves
    // the handshake succeeded with the given CA file.
    EXPECT_EQ(UpdateAnswer::Current, askForUpdate(request(trusted.address()), withCa).status);
    // The same server asked with default options: the system's store does not know the test CA, so
    // the call must fail.
    EXPECT_EQ("Cannot ask " + trusted.address() +
                  ": SSL certificate problem: unable to get local issuer certificate",
              failure(request(trusted.address())));

    const testing::TempDir elsewhere;
    // Asked with the right CA file, so the host name in the certificate is the one thing left to
    // refuse.
    KeyServerProcess wrongHost(elsewhere.path(), made.wrongHost, made.wrongHostKey);
    EXPECT_EQ("Cannot ask " + wrongHost.address() +
                  ": SSL: no alternative certificate subject name matches target host name "
                  "'127.0.0.1'",
              failure(request(wrongHost.address()), withCa));
    // The connection ends during the handshake, before the request is sent, so the ticket never
    // reaches a server with the wrong name.
    EXPECT_TRUE(wrongHost.requests().empty());
}

}  // namespace
}  // namespace key
}  // namespace velmora
