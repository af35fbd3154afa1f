// qv-keyctl's key commands, help and errors, run as a process against temporary repositories.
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

namespace fs = boost::filesystem;
using testing::expiring;
using testing::iso;
using testing::keyctl;
using testing::KeyctlTest;
using testing::keySpec;
using testing::Result;
using testing::XmlKeySpec;
using testing::xmlKeyText;

// Follows two keys from insert to history. The steps build on each other: A.1 is removed without a
// backup and B.1 with one, in that order, and the history checks at the end rely on both.
TEST_F(KeyctlTest, InsertListShowRemoveAndHistory) {
    // An empty repository still prints the header, -H drops even that, and JSON gives an empty
    // array, so a script can parse the output in each case.
    EXPECT_EQ("ID\tPRODUCT\tEXPIRES\tDAYS_LEFT\tSTATE\tNEXT_UPDATE\tINSTANCE\tFILE\tSOURCE\n",
              run({"list"}).out);
    EXPECT_EQ("", run({"list", "-H"}).out);
    EXPECT_EQ("[]\n", run({"list", "--json"}).out);

    Result r = run({"insert", file("a.xml")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("inserted A.1.0001 (tarnel-unix)\n", r.out);
    // "-" makes the tool read standard input, which the fixture connects to b.xml through the
    // second argument of run().
    r = run({"insert", "-"}, file("b.xml"));
    EXPECT_EQ(0, r.status) << r.err;
    // The handler gets the full id, number and version together: keySpec("B.1") is installed as
    // B.1.0001.
    EXPECT_EQ("h DIR install --id B.1.0001 --product vexa-unix", repo.calls().back());

    // One line per key, every column filled ("-" for none), so that awk's columns hold.
    r = run({"list", "--no-headers"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Nine columns are separated by eight tabs. Two tabs in a row would mean an empty column,
        // which tools that split on runs of white space would skip.
        EXPECT_EQ(8, std::count(line.begin(), line.end(), '\t')) << line;
        EXPECT_EQ(std::string::npos, line.find("\t\t")) << line;
    }
    // The line break put in front lets the search demand the start of a row even for the first
    // one, whatever the order of the keys. The pattern ends at "key", the beginning of the
    // document's name, because the rest of that name is not fixed.
    EXPECT_NE(std::string::npos,
              ("\n" + r.out).find("\nA.1.0001\ttarnel-unix\tnever\t-\tok\tnever\t-\tkey"))
        << r.out;

    // The id without its dots finds the same key, and the output has it in full form.
    r = run({"show", "A10001", "--json"});
    EXPECT_EQ(0, r.status) << r.err;
    // Position 0 also pins the order of the first fields, and "expires" as null for a key without
    // an expiration date.
    EXPECT_EQ(0u, r.out.find("{\"id\":\"A.1.0001\",\"product\":\"tarnel-unix\",\"expires\":null,"));
    EXPECT_NE(std::string::npos, r.out.find("\"multiple\":false,"));
    // The ticket could come out in two places, the field and the list of properties, so both are
    // looked at. The search for "ticket" in quotes then shows that the value itself is nowhere in
    // the output; the quoted names do not match it, as other letters follow their opening quote.
    EXPECT_NE(std::string::npos, r.out.find("\"update_ticket\":null,"));
    EXPECT_NE(std::string::npos,
              r.out.find("{\"namespace\":\"qvkey:core\",\"name\":\"multiple\",\"type\":\"bool\","
                         "\"value\":false,\"encoding\":null,\"comment\":null}"));
    EXPECT_NE(std::string::npos,
              r.out.find("\"name\":\"update-ticket\",\"type\":\"string\",\"value\":null,"));
    EXPECT_EQ(std::string::npos, r.out.find("\"ticket\""));
    r = run({"show", "A.1.0001"});
    EXPECT_NE(std::string::npos, r.out.find("\n  qvkey:core update-date (Date) = never\n"));
    // An absent value as the tables show it.
    EXPECT_NE(std::string::npos, r.out.find("\ninstance: -\n")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("\nupdate_ticket: (hidden; --show-secrets shows it)\n"));
    // The counterpart of the hidden form: with the option the same field holds the real value,
    // which the test's documents set to "ticket".
    r = run({"show", "A.1.0001", "--show-secrets"});
    EXPECT_NE(std::string::npos, r.out.find("\nupdate_ticket: ticket\n"));

    r = run({"remove", "A.1.0001", "--no-backup"});
    EXPECT_EQ("removed A.1.0001\n", r.out);
    // The handler is told the product as well, although the command line named only the id.
    EXPECT_EQ("h DIR remove --id A.1.0001 --product tarnel-unix", repo.calls().back());
    r = run({"remove", "B.1.0001"});
    r = run({"history"});
    // Three lines: the header and one for each removed key. B.1 was removed last and so has index
    // 0.
    EXPECT_EQ(3u, std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_EQ(0u, r.out.find("INDEX\tID\tPRODUCT\tREMOVED\tSERVER\tBACKUP\tINSTANCE\tMANAGED_BY\n"
                             "0\tB.1.0001\tvexa-unix\t"));
    // By position or by id; the newest item of an id.
    r = run({"history", "show", "0"});
    // Without --show-secrets the tool says that a copy exists but prints none of it, as the search
    // for the ticket's tag confirms.
    EXPECT_NE(std::string::npos,
              r.out.find("\nbackup copy: kept (it holds the update ticket: --show-secrets shows "
                         "it)\n"));
    EXPECT_EQ(std::string::npos, r.out.find("<update-ticket"));
    // The position, the id and the id without dots must all lead to the same item. The copy is
    // compared with the whole inserted document, so a change to its layout would show as well.
    for (const char* item : {"0", "B.1.0001", "B10001"}) {
        r = run({"history", "show", item, "--show-secrets"});
        EXPECT_NE(std::string::npos,
                  r.out.find("backup copy:\n" + xmlKeyText(keySpec("B.1", "vexa-unix"))))
            << item;
    }
    r = run({"history", "show", "A.1.0001", "--json"});
    // A.1 was removed with --no-backup. "backup" is false, which tells this null apart from that
    // of a copy kept but not asked for.
    EXPECT_NE(std::string::npos, r.out.find("\"backup\":false,"));
    EXPECT_NE(std::string::npos, r.out.find("\"backup_copy\":null}"));
    // Items 0 and 1 exist, so 2 is the first position past the end. It fails as an ordinary error,
    // status 1, not as wrong usage.
    r = run({"history", "show", "2"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qv-keyctl: No history item 2\n", r.err);
}

TEST_F(KeyctlTest, ExpiryIsShownAndWarnedAbout) {
    // Taken in UTC, as the tool does; a local date could be a day off and shift the counts below.
    const boost::gregorian::date today = boost::gregorian::day_clock::universal_day();
    // The three distances each land in a state of their own: 11 days ago is "expired", 12 days
    // ahead lies within the 30 that count as "expiring", and 400 days ahead is "ok".
    write("old.xml",
          xmlKeyText(expiring("OLD.1", "tarnel-unix", today - boost::gregorian::days(11))));
    write("soon.xml",
          xmlKeyText(expiring("SOON.1", "vexa-unix", today + boost::gregorian::days(12))));
    write("far.xml",
          xmlKeyText(expiring("FAR.1", "lorva-web", today + boost::gregorian::days(400))));
    // An expired key is a warning on standard error with its date, while the check itself
    // succeeds.
    Result r = run({"check", file("old.xml")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("qv-keyctl: warning: " + file("old.xml") + ": key OLD.1.0001 has expired (on " +
                  iso(today - boost::gregorian::days(11)) + ")\n",
              r.err);
    // An expired key can be inserted too; the exit status stays 0 for all three.
    for (const char* name : {"old.xml", "soon.xml", "far.xml"}) {
        r = run({"insert", file(name)});
        EXPECT_EQ(0, r.status) << name;
    }
    // Inserting the same document again reports the key as replacing itself. In JSON the warning
    // is part of the object, and "handler" is null because the warning does not come from a
    // handler.
    r = run({"insert", file("old.xml"), "--json"});
    EXPECT_NE(std::string::npos,
              r.out.find("\"replaced\":\"OLD.1.0001\",\"warnings\":[{\"kind\":\"key-expired\","
                         "\"handler\":null,\"message\":\"" +
                         file("old.xml") + ": key OLD.1.0001 has expired"))
        << r.out;
    r = run({"list", "-H"});
    std::vector<std::string> rows;
    std::istringstream lines(r.out);
    // Each row is cut before the document's name, which is not fixed, and the rows are sorted, so
    // the comparison depends on neither the names nor the order of the list.
    for (std::string line; std::getline(lines, line);)
        rows.push_back(line.substr(0, line.find("\tkey")));
    std::sort(rows.begin(), rows.end());
    // The days are signed: -11 for the key that expired 11 days ago. The next update is "never",
    // since these documents set no update date.
    EXPECT_EQ((std::vector<std::string>{
                  "FAR.1.0001\tlorva-web\t" + iso(today + boost::gregorian::days(400)) +
                      "\t400\tok\tnever\t-",
                  "OLD.1.0001\ttarnel-unix\t" + iso(today - boost::gregorian::days(11)) +
                      "\t-11\texpired\tnever\t-",
                  "SOON.1.0001\tvexa-unix\t" + iso(today + boost::gregorian::days(12)) +
                      "\t12\texpiring\tnever\t-"}),
              rows);
    // JSON has days_left as a bare number, and null where the table says "never".
    r = run({"list", "--json"});
    EXPECT_NE(std::string::npos,
              r.out.find("{\"id\":\"SOON.1.0001\",\"product\":\"vexa-unix\",\"expires\":\"" +
                         iso(today + boost::gregorian::days(12)) +
                         "\",\"days_left\":12,\"state\":\"expiring\",\"next_update\":null,"));
}

// Every example of docs/json.md, run in its order against a repository as the page describes.
TEST_F(KeyctlTest, DocumentedJsonExamples) {
    // The fixture's handler is exchanged for one named as in the documentation, as the name
    // appears in the expected output.
    fs::remove(repo / "restart" / "h");
    repo.addHandler("panel-hook");
    write("plain.xml", testing::docExample("docs/key-formats.md", "xml-plain"));
    // The tool ends its JSON with a line break that the example taken from the page does not have,
    // so it is added here.
    const auto example = [](const std::string& id) {
        return testing::docExample("docs/json.md", id) + "\n";
    };
    const std::string url = "https://keys.tarnel.example/xmlrpc";
    // The order matters: the key must be installed before it can be listed, rescheduled and
    // removed, and only the removal fills the history that the later examples show and clean up.
    EXPECT_EQ(example("check"), run({"check", file("plain.xml"), "--json"}).out);
    EXPECT_EQ(example("insert-dry-run"),
              run({"insert", file("plain.xml"), "--dry-run", "--json"}).out);
    EXPECT_EQ(example("insert"), run({"insert", file("plain.xml"), "--json"}).out);
    // The name of the stored document is made at the insert, so the page has the word FILE in its
    // place; four characters are replaced by the real name.
    const std::string stored = repo.entries("keys").at(0);
    std::string list = example("list");
    list.replace(list.find("FILE"), 4, stored);
    EXPECT_EQ(list, run({"list", "--json"}).out);
    EXPECT_EQ(example("set-update-time"),
              run({"set-update-time", "TNW.7.0002", "never", "--json"}).out);
    EXPECT_EQ(example("handlers"), run({"handlers", "--json"}).out);
    EXPECT_EQ(example("remove"), run({"remove", "TNW.7.0002", "--json"}).out);
    const std::string history = run({"history", "--json"}).out;
    // 11 is the length of "removed":" with its three quotes and the colon, so the position is that
    // of the time's first character. A time such as 2150-01-01T00:00:00Z has 20 characters, which
    // replace the word TIME of the example.
    const std::string::size_type removed = history.find("\"removed\":\"") + 11;
    std::string expected = example("history");
    expected.replace(expected.find("TIME"), 4, history.substr(removed, 20));
    EXPECT_EQ(expected, history);
    EXPECT_EQ(example("cleanup-history"), run({"cleanup-history", url, "--json"}).out);
    EXPECT_EQ(example("replace-all"), run({"replace-all", file("plain.xml"), "--json"}).out);
    // With --json an error goes to standard output as an object too, while the status still tells
    // of the failure.
    const Result missing = run({"show", "NO.SUCH.KEY", "--json"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ(example("error"), missing.out);
}

// A preview of an insert says which installed key it would replace and what each handler would
// hear, and changes nothing.
TEST_F(KeyctlTest, InsertDryRunPreviewsAndChangesNothing) {
    // A.1 is installed for A.2 to replace: both are for the default product of keySpec, and that
    // makes them conflict.
    ASSERT_EQ(0, run({"insert", file("a.xml")}).status);
    write("a2.xml", xmlKeyText(keySpec("A.2")));
    // The index's text and the number of handler calls are noted before the previews and compared
    // after them.
    const std::string index = testing::readText(repo / "registry.xml");
    const std::size_t calls = repo.calls().size();
    const Result r = run({"insert", file("a2.xml"), "--dry-run"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "would insert A.2.0001 (tarnel-unix), replacing A.1.0001\n"
        "  would tell restart/h: install A.2.0001 tarnel-unix replacing A.1.0001\n",
        r.out);
    // The JSON form carries the same facts, and has "warnings" as an empty array when there are
    // none, so a reader can count on the member.
    const Result json = run({"insert", file("a2.xml"), "--dry-run", "--json"});
    EXPECT_EQ(
        "{\"result\":\"preview\",\"id\":\"A.2.0001\",\"product\":\"tarnel-unix\","
        "\"replaced\":\"A.1.0001\",\"notices\":[{\"kind\":\"install\",\"handler\":"
        "\"restart/h\",\"message\":\"install A.2.0001 tarnel-unix replacing A.1.0001\"}],"
        "\"warnings\":[]}\n",
        json.out);
    // B.1 is for another product, so it conflicts with nothing and the words about a replacement
    // are left out.
    EXPECT_EQ(
        "would insert B.1.0001 (vexa-unix)\n  would tell restart/h: install B.1.0001 "
        "vexa-unix\n",
        run({"insert", file("b.xml"), "--dry-run"}).out);
    // The preview leaves three things alone: the index is the same text, no handler was called,
    // and A.1's document is still the only one.
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));
    EXPECT_EQ(calls, repo.calls().size());
    EXPECT_EQ(1u, repo.entries("keys").size());
    // Where the index needs a repair (a document put there by hand), the preview sees the
    // repository as a repair would leave it, and still writes nothing.
    repo.addKey("keyXXbyhand", keySpec("C.1", "lorva-web"));
    // C.2 conflicts with C.1, which the index does not list. The preview can name C.1 only if it
    // has read the documents themselves.
    write("c2.xml", xmlKeyText(keySpec("C.2", "lorva-web")));
    EXPECT_EQ(
        "would insert C.2.0001 (lorva-web), replacing C.1.0001\n"
        "  would tell restart/h: install C.2.0001 lorva-web replacing C.1.0001\n",
        run({"insert", file("c2.xml"), "--dry-run"}).out);
    // The check must name the same key as the preview, since both ask the repository in the same
    // way.
    EXPECT_EQ("C.2.0001\tlorva-web\nan insert would replace C.1.0001\n",
              run({"check", file("c2.xml")}).out);
    // The index on disk still lacks C.1: what was found was used in memory and not written.
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));
}

// show reads the index and the key's document, and writes nothing; where the two disagree it
// reads the whole repository as list does, and says what that finds.
TEST_F(KeyctlTest, ShowReadsTheKeysDocumentAndFallsBackWhereTheIndexDisagrees) {
    ASSERT_EQ(0, run({"insert", file("a.xml")}).status);
    ASSERT_EQ(0, run({"insert", file("b.xml")}).status);
    const std::string file = run({"show", "A.1.0001", "--json"}).out;
    ASSERT_NE(std::string::npos, file.find("\"file\":\"key"));
    // 8 is the length of "file":" with its quotes and colon, and 11 that of a stored document's
    // name. The test needs the real name in order to overwrite this very document further down.
    const std::string document = file.substr(file.find("\"file\":\"") + 8, 11);
    repo.addKey("keyXXbyhand", keySpec("C.1", "lorva-web"));  // not in the index yet
    // Noted after C.1's document was added by hand, so that an index brought up to date by "show"
    // would differ from it.
    const std::string index = testing::readText(repo / "registry.xml");
    // A.1's entry and its document agree, so the key is shown, and C.1 missing from the index
    // causes no write.
    Result r = run({"show", "A10001"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("id: A.1.0001\nproduct: tarnel-unix\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nfile: " + document + "\n")) << r.out;
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));

    // The document now holds another key: the index no longer vouches for A.1.0001. The
    // whole repository is read, in memory: still nothing is written.
    repo.addKey(document, keySpec("A.2"));
    // The index still lists A.1, but its document now holds A.2. The tool must report the key as
    // not found and not show what the index remembers.
    r = run({"show", "A.1.0001"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qv-keyctl: Cannot find a key with ID \"A.1.0001\"\n", r.err);
    // A.2 is found in A.1's former document although the index has no entry for it, and so is C.1
    // in the document put there by hand.
    r = run({"show", "A.2.0001"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nfile: " + document + "\n")) << r.out;
    EXPECT_EQ(0, run({"show", "C.1.0001"}).status);
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));

    // A key known only from the index: what only its document could tell is absent.
    for (const std::string& name : repo.entries("keys"))
        if (name != document && name != "keyXXbyhand") fs::remove(repo / "keys" / name);
    // The key is still shown, with "index" as its source. The number, the version, the update date
    // and "multiple" are null and not empty or false, which would be claims about a document that
    // is gone.
    r = run({"show", "B.1.0001", "--json"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"source\":\"index\",\"number\":null,\"version\":null,"
                                            "\"update_date\":null,"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"multiple\":null,")) << r.out;
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));
}

TEST_F(KeyctlTest, CheckChangesNothing) {
    // No repository at all (a panel's own machine): nothing to say of one.
    const Result none = keyctl({"--repository", "/nonexistent", "check", file("a.xml")});
    // A missing repository leads to neither an error nor a warning, so documents can be checked on
    // a machine without one.
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("A.1.0001\ttarnel-unix\n", none.out);
    EXPECT_EQ("", none.err);
    Result r = run({"check", file("a.xml")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("A.1.0001\ttarnel-unix\n", r.out);
    // The fresh repository has no index yet, and the check did not create one.
    EXPECT_FALSE(fs::exists(repo / "registry.xml"));
    // With a repository at hand, it says which key an insert would replace.
    ASSERT_EQ(0, run({"insert", file("a.xml")}).status);
    write("a2.xml", xmlKeyText(keySpec("A.2")));
    // Noted after the insert, which writes the index, so that the comparison below covers just the
    // two checks.
    const std::string index = testing::readText(repo / "registry.xml");
    EXPECT_EQ("A.2.0001\ttarnel-unix\nan insert would replace A.1.0001\n",
              run({"check", file("a2.xml")}).out);
    EXPECT_NE(std::string::npos,
              run({"check", file("a2.xml"), "--json"}).out.find("\"replaces\":\"A.1.0001\""));
    EXPECT_EQ(index, testing::readText(repo / "registry.xml"));
    // A repository that is there but cannot be read: the check says it could not tell.
    fs::remove(repo / "registry.xml");
    // A directory in the index's place cannot be read as a file by any account. Taking away
    // permissions would not do, as root reads past them.
    fs::create_directory(repo / "registry.xml");
    const Result unread = run({"check", file("a2.xml")});
    // The document itself is valid, so the check succeeds and prints its usual line. Only the
    // answer about a replacement is missing, and the warning says why.
    EXPECT_EQ(0, unread.status);
    EXPECT_EQ("A.2.0001\ttarnel-unix\n", unread.out);
    EXPECT_EQ(
        "qv-keyctl: warning: cannot tell which installed key an insert would replace: "
        "Not a regular file: " +
            (repo / "registry.xml").string() + "\n",
        unread.err);
}

TEST_F(KeyctlTest, ReadingErrorsNameTheFileThePropertyAndTheValue) {
    XmlKeySpec badDate = keySpec("D.1");
    // Well formed, but February has no 30th day, so the failure comes from the calendar and not
    // from the shape of the text.
    badDate.updateDate = "2027-02-30";
    write("baddate.xml", xmlKeyText(badDate));
    // An integer property with a word as its value: the message must name the property, max_slots,
    // and quote "lots".
    write("badint.key",
          "-----BEGIN TARNEL ADDITIONAL KEY-----\nkey_number='TNL.1.0001'\n"
          "name='tarnel8-gameserver'\nmax_slots=lots\n"
          "-----END TARNEL ADDITIONAL KEY-----\n");
    write("bad.xml", "<key format=\"quillstone-3\">\n<product>");
    write("plain.txt", "hello");
    write("empty.xml", "\n");
    // The opening quote of the password is never closed. The reader fails on the very value that
    // must not be shown, so the expected message names the property and leaves the value out.
    write("badticket.key",
          "-----BEGIN TARNEL ADDITIONAL KEY-----\nkey_number='TNL.1.0001'\n"
          "name='tarnel8-gameserver'\nupdate_password='u-77\n"
          "-----END TARNEL ADDITIONAL KEY-----\n");
    std::string dropped = xmlKeyText(keySpec("E.1"));
    // Exchanges the whole key-number line for a bad integer property. The length runs from the
    // start of the line to just past its line break, so no empty line is left. The reader drops
    // the bad property and fails later because key-number is missing; the message must blame that
    // one.
    dropped.replace(
        dropped.find("  <key-number"),
        dropped.find("\n", dropped.find("  <key-number")) + 1 - dropped.find("  <key-number"),
        "  <max-domains type=\"integer\">50a</max-domains>\n");
    write("dropped.xml", dropped);
    fs::create_directory(temp / "dir.xml");
    // Each name is made of the first three characters and the length of the line: lim_date='x' has
    // 12 characters and goes to lim12.key, the other two to lim17.key and lic28.key. One value is
    // no number, one lies before the year 1400 and one has a month 13.
    for (const char* date : {"lim_date='x'", "lim_date=10150615", "license_update_date=20311301"})
        write(std::string(date).substr(0, 3) + std::to_string(std::strlen(date)) + ".key",
              std::string("-----BEGIN TARNEL ADDITIONAL KEY-----\nkey_number='TNL.1.0001'\n"
                          "name='tarnel8-gameserver'\n") +
                  date + "\n-----END TARNEL ADDITIONAL KEY-----\n");
    // Must match readKey's words exactly. The three cases share it, since the form is explained
    // alike whatever is wrong with the date.
    const std::string dateForm =
        "not a date YYYYMMDD from 14000101 to 99991231, 0 (instant) or above 20350000 (never)";
    const struct {
        std::string name;
        std::string err;
    } cases[] = {
        // The dates of the line format: the property, the form and the value.
        {"lim12.key", file("lim12.key") + ": lim_date: " + dateForm + " ('x')"},
        {"lim17.key", file("lim17.key") + ": lim_date: " + dateForm + " (10150615)"},
        {"lic28.key", file("lic28.key") + ": license_update_date: " + dateForm + " (20311301)"},
        {"baddate.xml",
         file("baddate.xml") + ": update-date: Day of month is not valid for year (2027-02-30)"},
        {"badint.key", file("badint.key") + ": max_slots: bad lexical cast: source type value "
                                            "could not be interpreted as target (lots)"},
        {"bad.xml", file("bad.xml") +
                        ": malformed XML at line 2: Premature end of data in tag product line 2"},
        {"plain.txt", file("plain.txt") + ": Unknown key format"},
        {"empty.xml", file("empty.xml") + ": the file is empty"},
        {"dir.xml", file("dir.xml") + ": is a directory, not a key document"},
        {"missing.xml", "Cannot open file: " + file("missing.xml") + ": No such file or directory"},
        // The update ticket is never part of the message.
        {"badticket.key", file("badticket.key") +
                              ": update_password: not a valid value (not shown: it is the update "
                              "ticket)"},
        // A property left out earlier does not take the blame for a later failure.
        {"dropped.xml",
         file("dropped.xml") + ": Property not found: ns=\"qvkey:core\", name=\"key-number\""},
    };
    // Each file is checked in both forms of output: the text must match to the letter, while for
    // JSON it is enough that the output begins with an error object.
    for (const auto& c : cases) {
        const Result r = run({"check", file(c.name)});
        EXPECT_EQ(1, r.status) << c.name;
        EXPECT_EQ("qv-keyctl: " + c.err + "\n", r.err);
        const Result json = run({"check", file(c.name), "--json"});
        EXPECT_EQ(1, json.status);
        EXPECT_EQ(0u, json.out.find("{\"error\":\"")) << json.out;
    }
    // The legacy form as an editor saves it, with a line break at the end.
    write("legacy.key", testing::docExample("docs/key-formats.md", "legacy-full") + "\r\n");
    // The document ends with an extra CR and LF and is still read, with its number and version
    // joined into the id.
    EXPECT_EQ("TNL.00012345.0001\ttarnel-unix\n", run({"check", file("legacy.key")}).out);
}

TEST_F(KeyctlTest, ClearErrors) {
    // Status 1 stands for a command that was understood but failed, 2 for wrong usage. The
    // arguments are the whole command line, because a case may lack the command or the value of
    // --repository.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // This directory exists but holds no repository, so the message must explain the missing info
    // file.
    const std::string notRepository = temp.path().string();
    const Case cases[] = {
        {{"--repository", repo.path(), "show", "X.1"},
         1,
         "qv-keyctl: Cannot find a key with ID \"X.1\"\n"},
        {{"--repository", repo.path(), "remove", "X.1"},
         1,
         "qv-keyctl: Cannot find a key with ID \"X.1\"\n"},
        // The library's words, and what they mean, to readers and changes alike.
        {{"--repository", notRepository, "list"},
         1,
         "qv-keyctl: Cannot open file: " + notRepository + "/info (" + notRepository +
             " is not a key repository)\n"},
        {{"--repository", notRepository, "remove", "A.1.0001"},
         1,
         "qv-keyctl: Cannot open file: " + notRepository + "/info (" + notRepository +
             " is not a key repository)\n"},
        {{"--repository", repo.path(), "insert", file("a.xml"), "--instance", "i-1"},
         1,
         "qv-keyctl: InstanceID not required for \"tarnel-unix\" key\n"},
        {{"lst"}, 2, "qv-keyctl: unknown command 'lst' (did you mean 'list'?)\n"},
        {{"frobnicate"}, 2, "qv-keyctl: unknown command 'frobnicate'\n"},
        {{}, 2, "qv-keyctl: no command given (try 'qv-keyctl help')\n"},
        {{"show"}, 2, "qv-keyctl: missing argument (usage: qv-keyctl show ID [--show-secrets])\n"},
        {{"show", "A.1", "B.1"},
         2,
         "qv-keyctl: unexpected argument 'B.1' (usage: qv-keyctl show ID [--show-secrets])\n"},
        {{"list", "extra"},
         2,
         "qv-keyctl: unexpected argument 'extra' (usage: qv-keyctl list [-H])\n"},
        {{"set-update-time", "A.1"},
         2,
         "qv-keyctl: missing argument after 'A.1' (usage: qv-keyctl set-update-time ID TIME)\n"},
        {{"list", "--bogus"}, 2, "qv-keyctl: unknown option '--bogus'\n"},
        {{"list", "--no-backup"}, 2, "qv-keyctl: --no-backup is not an option of 'list'\n"},
        {{"--repository"}, 2, "qv-keyctl: option --repository needs a value\n"},
        {{"update"}, 2, "qv-keyctl: update needs a key id or --all\n"},
        {{"update", "A.1", "--all"}, 2, "qv-keyctl: update takes a key id or --all, not both\n"},
        {{"--repository", repo.path(), "set-update-time", "A.1", "tomorrow"},
         2,
         "qv-keyctl: invalid time 'tomorrow' (use YYYY-MM-DD HH:MM:SS UTC, "
         "YYYY-MM-DDTHH:MM:SSZ, never or instant)\n"},
        {{"--repository", repo.path(), "set-update-time", "A.1", "2031-05-07 25:00:00"},
         2,
         "qv-keyctl: invalid time '2031-05-07 25:00:00' (use YYYY-MM-DD HH:MM:SS UTC, "
         "YYYY-MM-DDTHH:MM:SSZ, never or instant)\n"},
        {{"--repository", repo.path(), "set-update-time", "A.1", "2031-05-07 10:61:99"},
         2,
         "qv-keyctl: invalid time '2031-05-07 10:61:99' (use YYYY-MM-DD HH:MM:SS UTC, "
         "YYYY-MM-DDTHH:MM:SSZ, never or instant)\n"},
        {{"--repository", repo.path(), "cleanup-history", "not-a-url"},
         2,
         "qv-keyctl: not a key server address: 'not-a-url' (use scheme://host[:port][/path])\n"},
    };
    // These call keyctl directly and not run(), which would add a --repository of its own to each
    // command line.
    for (const Case& c : cases) {
        const Result r = keyctl(c.args);
        EXPECT_EQ(c.status, r.status) << c.err;
        EXPECT_EQ(c.err, r.err);
    }
    // Here the info file exists with the wrong content, which must be told apart from a missing
    // one.
    testing::writeText(repo / "info", "not a repository\n");
    EXPECT_EQ("qv-keyctl: Invalid repository: improper info\n", run({"list"}).err);
    const Result json = run({"list", "--json"});
    EXPECT_EQ(1, json.status);
    EXPECT_EQ("{\"error\":\"Invalid repository: improper info\"}\n", json.out);
    // With --json the error is on standard output alone, so a program reading both streams does
    // not get it twice.
    EXPECT_EQ("", json.err);
}

// A synopsis of qv-keyctl(1) as the manual shows it: a macro's words up to the next macro,
// "Cm" as they stand, "Ar" in capitals, "Fl x" as "-x", "Op" and "Oo"/"Oc" as brackets; no
// spaces around "|" and before "...", as the tool's help writes them.
std::string manSynopsis(const std::string& line) {
    // Works through the line word by word, remembering the last macro, which applies to the words
    // after it. "Cm list Op Fl H" gives "list", then "list [", then "list [-H", and the closing
    // bracket at the end makes it "list [-H]".
    std::istringstream in(line);
    std::string word, text;
    int open = 0;  // brackets "Op" opened, closed at the end of the line
    std::string macro;
    while (in >> word) {
        if (word == "Cm" || word == "Ar" || word == "Fl") {
            macro = word;
            continue;
        }
        if (word == "Op" || word == "Oo") {
            // No space goes between two opening brackets or at the start of the text.
            if (!text.empty() && text.back() != '[') text += ' ';
            text += '[';
            // Adds 1 for "Op" alone: its bracket closes at the end of the line, while that of "Oo"
            // is closed by its own "Oc".
            open += word == "Op";
            continue;
        }
        if (word == "Oc") {
            text += ']';
            continue;
        }
        const bool punctuation = word == "|" || word == "...";
        if (macro == "Ar") std::transform(word.begin(), word.end(), word.begin(), ::toupper);
        // The dash belongs to flags alone; a "|" between two of them also follows "Fl" and must
        // stay as it is.
        if (macro == "Fl" && !punctuation) word = "-" + word;
        // A word is set off by a space except at the start, after "[" or "|", and when it is
        // itself "|" or "...".
        if (!text.empty() && text.back() != '[' && !punctuation && text.back() != '|') text += ' ';
        text += word;
    }
    return text + std::string(open, ']');
}

// The manual's synopses are the tool's own, as its help prints them.
TEST_F(KeyctlTest, TheManualsSynopsesAreTheTools) {
    std::vector<std::string> manual;
    std::istringstream page(testing::readText(QV_SOURCE_DIR "/packaging/man/qv-keyctl.1"));
    for (std::string line; std::getline(page, line);) {
        // Only items that begin with a command word are synopses; substr(4) drops ".It " and
        // leaves "Cm" as the first macro.
        if (line.compare(0, 7, ".It Cm ") == 0) manual.push_back(manSynopsis(line.substr(4)));
    }
    std::vector<std::string> help;
    std::istringstream out(keyctl({"help"}).out);
    // Set at the "Commands:" heading, so that indented lines before it are not taken for commands.
    bool commands = false;
    for (std::string line; std::getline(out, line);) {
        if (line == "Commands:") {
            commands = true;
        } else if (commands && line.compare(0, 2, "  ") == 0) {
            // "history [-H] | history show ...": two entries of the manual.
            const std::string::size_type again = line.find(" | history ");
            // The help puts both history forms on one line and the manual on two. The part before
            // " | " goes in at once. The rest gets the two spaces of indent back, so that the line
            // after this block can strip them as it does for the others.
            if (again != std::string::npos) {
                help.push_back(line.substr(2, again - 2));
                line = "  " + line.substr(again + 3);
            }
            help.push_back(line.substr(2));
        } else if (commands) {
            // The first line without the indent ends the list of commands; what follows in the
            // help is not compared.
            break;
        }
    }
    // The lists are compared whole, so a command missing on one side or standing in another order
    // fails as well.
    EXPECT_EQ(help, manual);
}

// The key-server client's library is loaded when a server is first asked: the tool does not
// bring it, and the dozens of libraries it needs, to every command (update_test.cpp asks one).
TEST_F(KeyctlTest, TheToolStartsWithoutTheKeyServerClientsLibrary) {
    // With LD_TRACE_LOADED_OBJECTS set, the dynamic loader lists the libraries needed at start and
    // does not run the program. A library loaded later, on demand, is not in that list.
    const std::string loaded = run::forkexec_get_output(
        "/bin/sh", {"sh", "-c", std::string("LD_TRACE_LOADED_OBJECTS=1 exec ") + QV_KEYCTL});
    // Shows that the listing worked at all; an empty one would make the check for libcurl pass
    // without meaning anything.
    EXPECT_NE(std::string::npos, loaded.find("libxml2")) << loaded;
    EXPECT_EQ(std::string::npos, loaded.find("libcurl")) << loaded;
}

TEST_F(KeyctlTest, HelpVersionAndTheRepositoryFromTheEnvironment) {
    // "COMMAND --help" and "help COMMAND" must print the same text, and both start with the usage
    // line.
    for (const char* command :
         {"list", "show", "history", "check", "insert", "remove", "replace-all", "set-update-time",
          "cleanup-history", "update", "metrics", "service", "help"}) {
        const Result r = keyctl({command, "--help"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0u, r.out.find("Usage: qv-keyctl [--repository DIR] ")) << command;
        EXPECT_EQ(r.out, keyctl({"help", command}).out);
    }
    EXPECT_NE(std::string::npos, keyctl({"insert", "--help"}).out.find("--no-backup drops"));
    EXPECT_NE(std::string::npos, keyctl({"--help"}).out.find("Commands:"));
    EXPECT_EQ("qv-keyctl " QV_VERSION "\n", keyctl({"--version"}).out);

    ASSERT_EQ(0, run({"insert", file("a.xml")}).status);
    // No --repository is given here: the key inserted just before can be listed only if the
    // variable names the repository.
    const std::string listed = run::forkexec_get_output(
        "/bin/sh",
        {"sh", "-c", "QV_REPOSITORY='" + repo.path() + "' exec '" QV_KEYCTL "' list -H"});
    EXPECT_EQ(0u, listed.find("A.1.0001\t")) << listed;
}

TEST_F(KeyctlTest, OtherOperations) {
    XmlKeySpec dated = keySpec("A.1");
    // This date is the earliest time A.1 can be due, which decides the outcome of each request for
    // it below.
    dated.updateDate = "2030-01-01";
    write("dated.xml", xmlKeyText(dated));
    EXPECT_EQ(0, run({"replace-all", file("dated.xml"), file("b.xml")}).status);
    // 2031 lies after the update date, so the time is stored as asked, and the handler is told the
    // same time.
    EXPECT_EQ("A.1.0001 update time: 2031-05-07 13:05:09 UTC\n",
              run({"set-update-time", "A.1.0001", "2031-05-07 13:05:09"}).out);
    EXPECT_EQ("h DIR reschedule --id A.1.0001 --update-time 2031-05-07 13:05:09",
              repo.calls().back());
    // Far from 1970 too: read back as written.
    EXPECT_EQ("A.1.0001 update time: 2150-01-01 00:00:00 UTC\n",
              run({"set-update-time", "A.1.0001", "2150-01-01 00:00:00"}).out);
    const std::string listed = run({"list", "-H"}).out;
    EXPECT_NE(std::string::npos, listed.find("\t2150-01-01 00:00:00 UTC\t")) << listed;
    // The time as the JSON prints it is read back as it stands, and so is a time in UTC.
    const std::string json = run({"list", "--json"}).out;
    // Searched with the year, because B.1 is in the list too and has another time.
    const std::string::size_type at = json.find("\"next_update\":\"2150-");
    ASSERT_NE(std::string::npos, at) << json;
    // 15 is the length of "next_update":" with its quotes and colon, and 20 that of the time with
    // its "Z". In the table the form with " UTC" has 23 characters, and the 1 added below steps
    // over the tab.
    const std::string printed = json.substr(at + 15, 20);
    EXPECT_EQ("2150-01-01T00:00:00Z", printed);
    const std::string text = listed.substr(listed.find("\t2150-") + 1, 23);
    // What the tool prints, in JSON or in a table, must be accepted as input and give the same
    // time again.
    for (const std::string& time : {printed, text}) {
        EXPECT_EQ("A.1.0001 update time: 2150-01-01 00:00:00 UTC\n",
                  run({"set-update-time", "A.1.0001", time}).out)
            << time;
    }
    // "instant" onto a past update date: due at once, as asked, without a warning.
    XmlKeySpec past = keySpec("P.1", "tarnel-mail");
    // In the past and for a product of its own, so that the insert replaces neither A.1 nor B.1.
    past.updateDate = "2020-01-01";
    write("past.xml", xmlKeyText(past));
    ASSERT_EQ(0, run({"insert", file("past.xml")}).status);
    // The output prints "instant" as the epoch, which is read back as "instant".
    for (const char* asked : {"instant", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 UTC"}) {
        const Result instant = run({"set-update-time", "P.1.0001", asked});
        EXPECT_EQ(0u, instant.out.find("P.1.0001 update time: 2020-01-01 ")) << instant.out;
        // The last 19 characters are " UTC", a space, "(due at once)" and the line break. The time
        // of day in front of them is not compared.
        EXPECT_EQ(std::string(" UTC (due at once)\n"), instant.out.substr(instant.out.size() - 19))
            << asked;
        // The move from "instant" to a past date still does what was asked, so nothing is said on
        // standard error.
        EXPECT_EQ("", instant.err) << asked;
    }
    // A time before the update date is moved onto it, and the tool says so.
    const Result moved = run({"set-update-time", "A.1.0001", "2029-05-07 13:05:09"});
    EXPECT_EQ(0u, moved.out.find("A.1.0001 update time: 2030-01-01 ")) << moved.out;
    EXPECT_EQ(
        "qv-keyctl: warning: the time was moved onto the key's update date 2030-01-01: a "
        "key is never due before it\n",
        moved.err);
    EXPECT_EQ(0, run({"remove", "B.1.0001"}).status);
    // The removal kept one copy, which is what the cleanup has to count and then drop.
    EXPECT_EQ(1u, repo.entries("backup").size());
    const Result r = run({"cleanup-history", key::Repository::DEFAULT_KEY_SERVER_URL});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("cleaned 1 history item of " + key::Repository::DEFAULT_KEY_SERVER_URL +
                  " (backup copies and instance files dropped)\n",
              r.out);
    EXPECT_TRUE(repo.entries("backup").empty());
}

// Run by root on a repository that another account owns, the tool works as that account:
// what it creates belongs to the owner, and the handlers run as the owner.
TEST_F(KeyctlTest, RootWorksAsTheRepositoryOwner) {
    // The test needs root, since it gives files away and expects the tool to change its account.
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    ::chmod(repo.dir().parent_path().c_str(), 0711);
    // The repository and its directories go to the other account, which must be able to write in
    // them once the tool works as that account.
    for (const char* dir : {"", "/keys", "/backup", "/lock", "/restart"})
        ASSERT_EQ(0, ::chown((repo.path() + dir).c_str(), nobody->pw_uid, nobody->pw_gid));
    const fs::path who = repo / "restart" / "who";
    // This handler reports its user id, adds a terminal sequence and fails. One insert thus shows
    // which account it ran as, that its words are escaped and that its failure is reported.
    testing::writeText(who, "#!/bin/sh\nprintf 'uid %s\\033[2J' \"$(id -u)\" >&2\nexit 1\n");
    ::chmod(who.c_str(), 0755);
    const Result r = run({"insert", file("a.xml")});
    // The key is installed although a handler failed: the failure is a warning and not an error.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("qv-keyctl: warning: Handler " + who.string() +
                  " failed on install: exit status 1: uid " + std::to_string(nobody->pw_uid) +
                  "\\x1b[2J\n",
              r.err);
    // Both files are written in the course of the insert. Owned by root, they could keep the owner
    // from working with the repository later.
    for (const fs::path& file : {repo / "registry.xml", repo / "lock" / "repository"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        EXPECT_EQ(nobody->pw_uid, st.st_uid) << file;
    }
    // Commands that run no handler say nothing of handlers.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"list"}, {"show", "A.1.0001"}, {"history"}, {"check", file("b.xml")}}) {
        // The failing handler is still in place, so a warning here would mean that a reading
        // command had run it.
        const Result quiet = run(command);
        EXPECT_EQ(0, quiet.status) << command[0];
        EXPECT_EQ("", quiet.err) << command[0];
    }
}

// Text from a key (U+009B starts a terminal sequence, as ESC does) or a file name reaches the
// terminal escaped, in every command's text: tables, results and previews.
TEST_F(KeyctlTest, ControlCharactersOfAKeyReachNoTerminal) {
    // The two bytes are U+009B in UTF-8. They are valid text, so the key can be read and
    // installed, and the escaping has to happen at the output.
    const std::string csi = "\xc2\x9b";
    write("evil.xml", xmlKeyText(keySpec("EVIL" + csi + "2J", "prod" + csi + "31m")));
    // Each byte is printed as a backslash, an x and two hexadecimal digits; the letters after it
    // stay as they are.
    const std::string id = "EVIL\\xc2\\x9b2J.0001", product = "prod\\xc2\\x9b31m";
    EXPECT_EQ(id + "\t" + product + "\n", run({"check", file("evil.xml")}).out);
    EXPECT_EQ("would insert " + id + " (" + product + ")\n  would tell restart/h: install " + id +
                  " " + product + "\n",
              run({"insert", file("evil.xml"), "--dry-run"}).out);
    // The result, the check and the preview take different ways to the output, so each is tested
    // on its own.
    EXPECT_EQ("inserted " + id + " (" + product + ")\n", run({"insert", file("evil.xml")}).out);
    EXPECT_EQ(id + "\t" + product + "\nan insert would replace " + id + "\n",
              run({"check", file("evil.xml")}).out);
    // show: a namespace and a value of a property, each on its own line.
    XmlKeySpec spoof = keySpec("N.1", "vexa-unix");
    // The value holds a line break followed by what looks like the tool's own update_ticket line,
    // and the namespace holds the terminal sequence. Unescaped, the value would add a false line
    // to the output.
    spoof.extra = "  <x:note xmlns:x=\"urn:a" + csi +
                  "2J\" type=\"string\">v\nupdate_ticket: "
                  "FAKE</x:note>\n";
    write("spoof.xml", xmlKeyText(spoof));
    ASSERT_EQ(0, run({"insert", file("spoof.xml")}).status);
    const std::string shown = run({"show", "N.1.0001"}).out;
    EXPECT_NE(std::string::npos,
              shown.find("\n  urn:a\\xc2\\x9b2J note (string) = v\\x0aupdate_ticket: FAKE\n"))
        << shown;
    // Leaves one document in the repository, so that front() below is certain to be that of the
    // first key.
    ASSERT_EQ(0, run({"remove", "N.1.0001", "--no-backup"}).status);

    const std::string document = repo.entries("keys").front();
    // The file's name gets the sequence as well. The index knows the document by its old name, yet
    // the list must find it, name it in escaped form and still give "document" as the source.
    fs::rename(repo / "keys" / document, repo / "keys" / ("doc" + csi + "1"));
    EXPECT_EQ(id + "\t" + product + "\tnever\t-\tok\tnever\t-\tdoc\\xc2\\x9b1\tdocument\n",
              run({"list", "-H"}).out);
}

// Why a repository cannot be opened, as the caller's account sees it: missing, or refused.
TEST_F(KeyctlTest, TheReasonARepositoryCannotBeOpened) {
    ::chmod(repo.dir().parent_path().c_str(), 0711);
    ::chmod(repo.path().c_str(), 0755);
    ::chmod((repo / "info").c_str(), 0);
    // Permissions do not stop root, so the tool is started as nobody. Errors are sent to standard
    // output because that is what forkexec_get_output returns, and the final "true" keeps the
    // failing status from becoming an exception.
    const auto listAsNobody = [](const std::string& dir) {
        const std::string command = std::string("setpriv --reuid=nobody --regid=nogroup ") +
                                    "--clear-groups " + QV_KEYCTL + " --repository '" + dir +
                                    "' list 2>&1; true";
        return run::forkexec_get_output("/bin/sh", {"sh", "-c", command});
    };
    // The file is there but refused, so the message gives the system's reason and does not claim
    // that the directory is no repository.
    EXPECT_EQ("qv-keyctl: Cannot open file: " + (repo / "info").string() + ": Permission denied\n",
              listAsNobody(repo.path()));
    EXPECT_EQ(
        "qv-keyctl: Cannot open file: /nonexistent/info (/nonexistent is not a key "
        "repository)\n",
        listAsNobody("/nonexistent"));
}

TEST_F(KeyctlTest, EndlessInputEndsAtTheDocumentLimit) {
    // /dev/zero never ends, so the command finishes only because reading stops at the limit of
    // 1048576 bytes.
    const Result r = run({"check", "/dev/zero"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "qv-keyctl: /dev/zero: Key document is too large: more than 1048576 bytes (limit "
        "1048576)\n",
        r.err);
    // The same limit holds for standard input, and the message names that source instead of a
    // file.
    EXPECT_EQ(
        "qv-keyctl: standard input: Key document is too large: more than 1048576 bytes (limit "
        "1048576)\n",
        run({"check", "-"}, "/dev/zero").err);
}

}  // namespace
}  // namespace velmora
