// The status file's text and its reading back.
#include "ops/status_file.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

namespace velmora {
namespace key {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Checks the written JSON and its reading back, on strings in memory. everyField builds a filled
// status, statusFileText or keyUpdatesFileText writes it, parseStatusFile reads it, and expectSame
// compares the two field by field. Since a round trip alone would not notice a name changed in
// both writer and reader, literal texts pin the names as well. Times built here share one fixed
// day and end in 9 seconds, so lost seconds would show.
ptime at(int hour, int minute) {
    return ptime(boost::gregorian::date(2031, 5, 7), time_duration(hour, minute, 9));
}

// Every field set, so that a field the writer drops or the reader misses shows.
StatusFile everyField() {
    StatusFile status;
    status.pid = 4242;
    status.version = "1.2.3";
    status.repository = "/etc/qv/keys";
    // No two times in this status are the same, so two time fields swapped by the writer or the
    // reader show up.
    status.written = at(13, 5);
    status.started = at(12, 0);
    status.state = "waiting";
    status.waitingUntil = at(13, 6);
    status.restarts = 3;
    status.lastRestartTime = at(13, 4);
    status.lastRestartCause = "SIGSEGV";
    status.lastRestartMessage = "'1a2b S11 0x0 0x401000'";
    status.lastReread = at(12, 30);
    status.handlerFailures = 7;
    status.keys = 2;
    status.unreadableDocuments = 1;
    status.nextDueId = "KEY.0001";
    status.nextDue = at(14, 0);
    // The dot in the id matters: a reader that looked entries up by property tree path would split
    // it and miss the entry.
    KeyUpdateStatus& update = status.keyUpdates["KEY.0001"];
    update.outcome = "failed";
    update.message = "connection refused";
    update.attempted = at(12, 59);
    update.lastSuccess = at(11, 0);
    update.failures = 2;
    update.nextAttempt = at(13, 59);
    // Only the outcome is set, which covers the null times, the empty message and the separator
    // between two entries.
    status.keyUpdates["KEY.0002"].outcome = "current";
    return status;
}

// A field added to StatusFile needs a line here and a value in everyField; otherwise a round trip
// that loses it still passes.
void expectSame(const StatusFile& a, const StatusFile& b) {
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.repository, b.repository);
    // Two absent times compare equal, which the comparison of sparsely filled statuses relies on.
    EXPECT_EQ(a.written, b.written);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.waitingUntil, b.waitingUntil);
    EXPECT_EQ(a.restarts, b.restarts);
    EXPECT_EQ(a.lastRestartTime, b.lastRestartTime);
    EXPECT_EQ(a.lastRestartCause, b.lastRestartCause);
    EXPECT_EQ(a.lastRestartMessage, b.lastRestartMessage);
    EXPECT_EQ(a.lastReread, b.lastReread);
    EXPECT_EQ(a.handlerFailures, b.handlerFailures);
    EXPECT_EQ(a.keys, b.keys);
    EXPECT_EQ(a.unreadableDocuments, b.unreadableDocuments);
    EXPECT_EQ(a.nextDueId, b.nextDueId);
    EXPECT_EQ(a.nextDue, b.nextDue);
    // With equal sizes, finding each key of one map in the other proves that both hold the same
    // keys. A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(a.keyUpdates.size(), b.keyUpdates.size());
    for (const auto& entry : a.keyUpdates) {
        const auto other = b.keyUpdates.find(entry.first);
        // Has to stop here on a miss, because the lines below dereference the iterator.
        ASSERT_NE(b.keyUpdates.end(), other) << entry.first;
        EXPECT_EQ(entry.second.outcome, other->second.outcome);
        EXPECT_EQ(entry.second.message, other->second.message);
        EXPECT_EQ(entry.second.attempted, other->second.attempted);
        EXPECT_EQ(entry.second.lastSuccess, other->second.lastSuccess);
        EXPECT_EQ(entry.second.failures, other->second.failures);
        EXPECT_EQ(entry.second.nextAttempt, other->second.nextAttempt);
    }
}

// The file's text is what monitoring and `service status --json` pass on: its names and forms
// stay as they are.
TEST(StatusFileTest, TextKeepsItsFieldNamesAndForms) {
    // Compared as one literal, so the order of the members, the null forms and the final line
    // break are fixed along with the names.
    EXPECT_EQ(
        "{\"pid\":4242,\"version\":\"1.2.3\",\"repository\":\"/etc/qv/keys\","
        "\"written\":\"2031-05-07T13:05:09Z\",\"started\":\"2031-05-07T12:00:09Z\","
        "\"state\":\"waiting\",\"waiting_until\":\"2031-05-07T13:06:09Z\",\"restarts\":3,"
        "\"last_restart\":{\"time\":\"2031-05-07T13:04:09Z\",\"cause\":\"SIGSEGV\","
        "\"message\":\"'1a2b S11 0x0 "
        "0x401000'\"},\"last_reread\":\"2031-05-07T12:30:09Z\",\"handler_failures\":7,"
        "\"keys\":2,\"unreadable_documents\":1,\"next_due\":{\"id\":\"KEY.0001\",\"time\":\"2031-"
        "05-07T14:00:09Z\"},"
        "\"key_updates\":{\"KEY.0001\":{\"outcome\":\"failed\",\"message\":\"connection "
        "refused\",\"attempted\":\"2031-05-07T12:59:09Z\",\"last_success\":"
        "\"2031-05-07T11:00:09Z\",\"failures\":2,\"next_attempt\":\"2031-05-07T13:59:09Z\"},"
        "\"KEY.0002\":{\"outcome\":\"current\",\"message\":\"\",\"attempted\":null,"
        "\"last_success\":null,\"failures\":0,\"next_attempt\":null}}}\n",
        statusFileText(everyField()));
}

TEST(StatusFileTest, ReadsBackWhatItWrote) {
    const StatusFile full = everyField();
    expectSame(full, parseStatusFile(statusFileText(full)));

    // A service that has not read its repository yet, no restart and a key due at once: the
    // count of keys is still a number.
    StatusFile bare;
    bare.pid = 1;
    bare.state = "starting";
    bare.nextDueId = "KEY.0003";
    // The writer gives "instant" only for negative infinity, so the text check below also depends
    // on TIME_INSTANT being that value.
    bare.nextDue = TIME_INSTANT;
    const std::string text = statusFileText(bare);
    // The comma is part of the search, so that the number is exactly 0 and neither null nor
    // quoted.
    EXPECT_NE(std::string::npos, text.find("\"keys\":0,"));
    EXPECT_NE(std::string::npos, text.find("\"last_restart\":null,"));
    EXPECT_NE(std::string::npos, text.find("\"time\":\"instant\""));
    expectSame(bare, parseStatusFile(text));
}

TEST(StatusFileTest, LongMessagesAreCutBeforeACharacter) {
    StatusFile status;
    // 511 bytes and a 2-byte character across the limit: the character goes whole.
    status.keyUpdates["K"].message = std::string(511, 'a') + "\xc3\xa9" + "tail";
    // The message is 517 bytes, beyond the 515 that may count as already cut. The cut at 512 would
    // fall between C3 and A9, so it moves back to 511 and the result has 514 bytes.
    const StatusFile read = parseStatusFile(statusFileText(status));
    EXPECT_EQ(std::string(511, 'a') + "...", read.keyUpdates.at("K").message);

    // Exactly at the limit: kept whole, without dots.
    status.keyUpdates["K"].message = std::string(512, 'b');
    EXPECT_EQ(std::string(512, 'b'),
              parseStatusFile(statusFileText(status)).keyUpdates.at("K").message);

    // Read back and written again (the service's key updates file at each start): unchanged.
    status.keyUpdates["K"].message = read.keyUpdates.at("K").message;
    // These 514 bytes end in dots and pass as already cut. A second cut would keep 512 bytes, the
    // letters and one dot, and add three more, ending in four dots.
    EXPECT_EQ(std::string(511, 'a') + "...",
              parseStatusFile(statusFileText(status)).keyUpdates.at("K").message);
}

TEST(StatusFileTest, FieldsOfAnotherTypeTakeTheirDefaults) {
    // Covers words where numbers belong, a null, a time that is no time, and an array in place of
    // a count.
    const StatusFile read = parseStatusFile(
        "{\"pid\":\"x\",\"restarts\":\"many\",\"keys\":null,\"started\":\"yesterday\","
        "\"key_updates\":{\"K\":{\"failures\":[1]}}}");
    EXPECT_EQ(0, read.pid);
    EXPECT_EQ(0, read.restarts);
    EXPECT_EQ(0, read.keys);
    EXPECT_TRUE(read.started.is_not_a_date_time());
    // The array's node has no text of its own, so the conversion fails and gives 0. The entry
    // itself must still exist, or at would throw.
    EXPECT_EQ(0, read.keyUpdates.at("K").failures);
}

// The key updates file is the status file's "key_updates" alone, read back as a status file.
TEST(StatusFileTest, KeyUpdatesFileHoldsTheUpdatesAlone) {
    const StatusFile full = everyField();
    const std::string text = keyUpdatesFileText(full.keyUpdates);
    EXPECT_EQ(
        "{\"key_updates\":{\"KEY.0001\":{\"outcome\":\"failed\",\"message\":\"connection "
        "refused\",\"attempted\":\"2031-05-07T12:59:09Z\",\"last_success\":"
        "\"2031-05-07T11:00:09Z\",\"failures\":2,\"next_attempt\":\"2031-05-07T13:59:09Z\"},"
        "\"KEY.0002\":{\"outcome\":\"current\",\"message\":\"\",\"attempted\":null,"
        "\"last_success\":null,\"failures\":0,\"next_attempt\":null}}}\n",
        text);
    // Everything but the map stays at its default, so the comparison also shows that reading this
    // file fills no other field.
    StatusFile updatesOnly;
    updatesOnly.keyUpdates = full.keyUpdates;
    expectSame(updatesOnly, parseStatusFile(text));
}

TEST(StatusFileTest, TextThatIsNotJsonIsRefused) {
    // In turn: empty text, an object left open, a trailing comma and a bare word.
    for (const char* text : {"", "{", "{\"pid\":1,}", "status"}) {
        try {
            parseStatusFile(text);
            // Reached only when nothing was thrown; without it, text wrongly accepted would let
            // the test pass.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string("is not valid JSON"), e.what()) << text;
        }
    }
}

}  // namespace
}  // namespace key
}  // namespace velmora
