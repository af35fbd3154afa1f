/*
 * Loads the text of the repository's index, turns it into XML-RPC values and supplies the helpers
 * that compare, change and search those values. readIndex yields the text and parseRegistry parses
 * it; an oversized, empty or malformed index is reported as ExOpenRepositoryRegistry. Member
 * updates go through sameValue first, so a read-only pass gets past members that already hold the
 * wanted value. IndexLookups keeps hash maps beside the struct and the array they mirror. Its
 * const methods fill those maps, so threads sharing one object need a lock around it.
 */
#include "key/registry_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "key/errors.h"
#include "key/random.h"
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

// Equality of two XML-RPC values as the index compares them: integer, boolean and string by
// value, double numerically, dateTime by its text, base64 by its bytes; nothing else is equal.
bool sameValue(const XmlRpcValue& a, const XmlRpcValue& b) {
    // Types are compared before values, so integer 1 and double 1.0 are unequal, and each getter
    // below runs only on a value of its own type.
    if (a.getType() != b.getType()) return false;
    switch (a.getType()) {
        case XMLRPC_TYPE_INT:
            return a.getInt() == b.getInt();
        case XMLRPC_TYPE_BOOL:
            return a.getBool() == b.getBool();
        case XMLRPC_TYPE_STRING:
            return a.getString() == b.getString();
        case XMLRPC_TYPE_DOUBLE:
            return a.getDouble() == b.getDouble();
        case XMLRPC_TYPE_DATETIME:
            return a.getRawDateTime() == b.getRawDateTime();
        case XMLRPC_TYPE_BASE64:
            return xmlrpc_util::getBase64(a) == xmlrpc_util::getBase64(b);
        // Structs and arrays end here, so even a struct compared with itself is unequal, and
        // xmlrpc_struct_set_w_check would set it again.
        default:
            return false;
    }
}

// Sets one member only where it differs; a read-only pass that would change it needs writing.
void xmlrpc_struct_set_w_check(XmlRpcValue& record, const std::string& name,
                               const XmlRpcValue& value, bool write) {
    if (record.structHasKey(name) && sameValue(record.structGetValue(name), value)) return;
    // The check comes before the set, so a refused record keeps its old content. A missing member
    // counts as a difference.
    requireWrite(write);
    record.structSetValue(name, value);
}

XmlRpcValue parseRegistry(const fs::path& file, const std::string& text) {
    if (text.empty()) throw ExOpenRepositoryRegistry("Empty repository file: " + file.string());
    try {
        return xmlrpc_util::Parse(text);
    } catch (const XmlRpcFault& fault) {
        // The parser's fault becomes the exception used for an empty file, so callers handle one
        // type for both and learn the file's name.
        throw ExOpenRepositoryRegistry("Cannot parse repository file: \"" + file.string() +
                                       "\".\nXMLRPC error: " + fault.getFaultString());
    }
}

// A string member of a struct, or `fallback` when it is absent or not a string.
std::string stringMember(const XmlRpcValue& record, const std::string& name,
                         const std::string& fallback) {
    if (!record.structHasKey(name)) return fallback;
    const XmlRpcValue value = record.structGetValue(name);
    return value.getType() == XMLRPC_TYPE_STRING ? value.getString() : fallback;
}

// The text of the index, refused unread when it is larger than any repository makes it.
std::string readIndex(const Directory& dir, const std::string& name) {
    try {
        return dir.read(name, kMaxIndexSize);
    } catch (const FilesystemError& e) {
        // The operation text alone tells the size limit from other filesystem errors, so it must
        // match what Directory reports. The others pass on unchanged.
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
    // Only not-a-date-time is left here; it is passed on without a time of day.
    if (date.is_special()) return DateTime(date);
    // make_random(86400) yields 0 to 86399, so the result stays within the date: 3661 gives
    // 01:01:01.
    return ptime(date, seconds(random::make_random(kSecondsPerDay)));
}

// Repeatable, unlike dueTimeOn: 2024-03-31 becomes midnight at the start of that day.
DateTime startOf(const Date& date) {
    if (date.is_pos_infinity()) return TIME_NEVER;
    if (date.is_neg_infinity()) return TIME_INSTANT;
    return DateTime(date);
}

// The map is rebuilt when the "active" struct is another object or has another member count;
// otherwise a call costs one hash search. The returned pointer leads into the map and holds only
// until the next rebuild.
const XmlRpcValue* IndexLookups::findActiveEntry(const XmlRpcValue& registry,
                                                 const std::string& id) const {
    if (!registry.structHasKey("active")) return nullptr;
    const XmlRpcValue active = registry.structGetValue("active");
    const std::size_t size = active.structSize();
    if (active.borrowReference() != indexedActive_.borrowReference() ||
        size != indexedActiveSize_) {
        activeEntries_.clear();
        for (std::size_t i = 0; i < size; ++i) {
            std::string name;
            XmlRpcValue entry;
            active.structGetKeyAndValue(static_cast<int>(i), name, entry);
            activeEntries_.emplace(name, entry);
        }
        // Keeping a reference holds the struct in memory, so its address cannot pass to a new
        // struct that would be mistaken for the indexed one.
        indexedActive_ = active;
        indexedActiveSize_ = size;
    }
    const auto found = activeEntries_.find(id);
    return found == activeEntries_.end() ? nullptr : &found->second;
}

void IndexLookups::addActiveEntry(const XmlRpcValue& registry, XmlRpcValue& active,
                                  const std::string& id, const XmlRpcValue& entry) {
    findActiveEntry(registry, id);  // brings the index up to date before the struct grows
    active.structSetValue(id, entry);
    if (active.borrowReference() == indexedActive_.borrowReference()) {
        activeEntries_[id] = entry;
        // Recording the new size spares the next lookup a rebuild: after a fourth entry joins
        // three, map and struct both count 4. Otherwise every insertion would cost a full rebuild.
        indexedActiveSize_ = active.structSize();
    }
}

bool IndexLookups::historyMayHold(const XmlRpcValue& registry, const std::string& id) const {
    const XmlRpcValue history = registry.structGetValue("history");
    const std::size_t size = history.arraySize();
    if (history.borrowReference() != indexedHistory_.borrowReference() ||
        size != indexedHistorySize_) {
        historyNumbers_.clear();
        historyIrregular_ = false;
        for (std::size_t i = 0; i < size; ++i) {
            const XmlRpcValue item = history.arrayGetItem(static_cast<int>(i));
            if (item.getType() == XMLRPC_TYPE_STRUCT && item.structHasKey("key_number") &&
                item.structGetValue("key_number").getType() == XMLRPC_TYPE_STRING) {
                ++historyNumbers_[item.structGetValue("key_number").getString()];
            } else {
                // An item without a string key number cannot be matched by number, so a single one
                // makes the answer true for every id.
                historyIrregular_ = true;
            }
        }
        indexedHistory_ = history;
        indexedHistorySize_ = size;
    }
    return historyIrregular_ || historyNumbers_.count(id) != 0;
}

// "2031-05-07 13:05:09", or "never" / "instant".
std::string handlerTimeText(const DateTime& time) {
    const XmlRpcValue value = xmlrpc_util::xmlrpc_from_time(time);
    if (value.getType() == XMLRPC_TYPE_STRING) return value.getString();
    const std::string raw = value.getRawDateTime();
    // The raw text looks like 20310507T13:05:09, so the offsets skip the T at 8 and the colons at
    // 11 and 14.
    return raw.substr(0, 4) + "-" + raw.substr(4, 2) + "-" + raw.substr(6, 2) + " " +
           raw.substr(9, 2) + ":" + raw.substr(12, 2) + ":" + raw.substr(15, 2);
}

}  // namespace key
}  // namespace velmora
