// Reading and parsing the index file within its bounds, the history's key numbers, and the
// due times of keys.
#include "key/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "key/errors.h"
#include "key/random.h"
#include "xmlrpc/index_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace {

const unsigned kSecondsPerDay = 86400;

}  // namespace

void requireWrite(bool write) {
    if (!write) throw ExRepositoryRequiresWrite();
}

// The comparison comes before the write check, so a read-only pass succeeds on an index that
// already holds the wanted values and throws at the first member it would have to change. An
// absent member counts as a difference, even when the new value is empty.
void xmlrpc_struct_set_w_check(IndexValue& record, const std::string& name, IndexValue value,
                               bool write) {
    if (const IndexValue* member = record.find(name)) {
        if (*member == value) return;
    }
    requireWrite(write);
    record.set(name, std::move(value));
}

// Both failures leave as ExOpenRepositoryRegistry with the file named, so a caller needs one
// handler for an empty and for a malformed index. `file` serves only the messages; nothing is read
// from it here.
IndexValue parseIndex(const fs::path& file, const std::string& text) {
    if (text.empty()) throw ExOpenRepositoryRegistry("Empty repository file: " + file.string());
    try {
        return xmlrpc_util::parseIndex(text);
    } catch (const XmlRpcFault& fault) {
        throw ExOpenRepositoryRegistry("Cannot parse repository file: \"" + file.string() +
                                       "\".\nXMLRPC error: " + fault.getFaultString());
    }
}

std::string stringMember(const IndexValue& record, const std::string& name,
                         const std::string& fallback) {
    if (!record.isStruct()) return fallback;
    const IndexValue* value = record.find(name);
    // A member that is present but empty is returned as it is; the fallback does not replace it.
    return value && value->isString() ? value->getString() : fallback;
}

// Builds the set that mayHold asks. A null history leaves it empty and regular, so mayHold is
// false for every id. One item without a string "key_number" sets irregular_, and mayHold is then
// true for every id, because that item can't be ruled out. Numbers repeated in the history
// collapse into one entry.
HistoryNumbers::HistoryNumbers(const IndexValue* history) {
    if (!history) return;
    if (!history->isArray()) {
        irregular_ = true;
        return;
    }
    for (const IndexValue& item : history->items()) {
        const IndexValue* number = item.isStruct() ? item.find("key_number") : nullptr;
        if (number && number->isString()) {
            numbers_.insert(number->getString());
        } else {
            irregular_ = true;
        }
    }
}

// The text of the index, refused unread when it is larger than any repository makes it.
std::string readIndex(const Directory& dir, const std::string& name) {
    try {
        return dir.read(name, kMaxIndexSize);
    } catch (const FilesystemError& e) {
        // The size refusal is told apart by its operation text alone, so this string must stay
        // equal to the one Directory::read reports. Other file system errors go on unchanged
        // through the bare throw.
        if (e.getOperation() != "File is too large") throw;
        throw ExOpenRepositoryRegistry("Cannot parse repository file: \"" + (dir / name).string() +
                                       "\".\nXMLRPC error: the file is larger than " +
                                       std::to_string(kMaxIndexSize) + " bytes");
    }
}

// The time a key with this update date is next due: the date at a random second of its day.
DateTime dueTimeOn(const Date& date) {
    if (date.is_pos_infinity()) return TIME_NEVER;
    if (date.is_neg_infinity()) return TIME_INSTANT;
    // The infinities are special values too, so they must be handled above; only not-a-date gets
    // here, and it takes no random second.
    if (date.is_special()) return DateTime(date);
    // With 47109 drawn, 2031-05-07 becomes 13:05:09 on that day. Two calls for one date can
    // differ, so a caller that needs a stable due time must keep the result.
    return ptime(date, seconds(random::make_random(kSecondsPerDay)));
}

DateTime startOf(const Date& date) {
    if (date.is_pos_infinity()) return TIME_NEVER;
    if (date.is_neg_infinity()) return TIME_INSTANT;
    return DateTime(date);
}

// "2031-05-07 13:05:09", or "never" / "instant".
std::string handlerTimeText(const DateTime& time) {
    const XmlRpcValue value = xmlrpc_util::xmlrpc_from_time(time);
    if (value.getType() == XMLRPC_TYPE_STRING) return value.getString();
    const std::string raw = value.getRawDateTime();
    // The offsets fit the XML-RPC form "20310507T13:05:09": the date digits are unseparated,
    // position 8 is the "T", and the colons at 11 and 14 are skipped and written anew.
    return raw.substr(0, 4) + "-" + raw.substr(4, 2) + "-" + raw.substr(6, 2) + " " +
           raw.substr(9, 2) + ":" + raw.substr(12, 2) + ":" + raw.substr(15, 2);
}

}  // namespace key
}  // namespace velmora
