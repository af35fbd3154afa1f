#pragma once

#include <XmlRpcCpp.h>

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "key/dates.h"
#include "key/directory.h"

namespace velmora {
namespace key {

// The largest index read: a repository of 100,000 keys writes about 40 MB.
constexpr std::size_t kMaxIndexSize = 64u * 1024 * 1024;

// A reading pass that would have to change the index or the directory.
class ExRepositoryRequiresWrite : public std::runtime_error {
  public:
    ExRepositoryRequiresWrite()
        : std::runtime_error("Repository requires writing, but opened in read-only mode") {}
};

// ExRepositoryRequiresWrite unless `write`.
void requireWrite(bool write);

// Equality of two XML-RPC values as the index compares them: integer, boolean and string by
// value, double numerically, dateTime by its text, base64 by its bytes; nothing else is equal.
bool sameValue(const XmlRpcValue& a, const XmlRpcValue& b);

// Sets one member only where it differs; a read-only pass that would change it needs writing.
void xmlrpc_struct_set_w_check(XmlRpcValue& record, const std::string& name,
                               const XmlRpcValue& value, bool write);

// The index parsed from `text` (the content of `file`): ExOpenRepositoryRegistry when it is
// empty or cannot be parsed.
XmlRpcValue parseRegistry(const boost::filesystem::path& file, const std::string& text);

// The text of the index file `name` in `dir`, refused unread when it is larger than any
// repository makes it.
std::string readIndex(const Directory& dir, const std::string& name);

// A string member of a struct, or `fallback` when it is absent or not a string.
std::string stringMember(const XmlRpcValue& record, const std::string& name,
                         const std::string& fallback = std::string());

// A copy of a struct without the members whose names `drop` accepts.
template <typename Drop>
XmlRpcValue structWithout(const XmlRpcValue& record, Drop drop) {
    XmlRpcValue copy = XmlRpcValue::makeStruct();
    const std::size_t size = record.structSize();
    for (std::size_t i = 0; i < size; ++i) {
        std::string name;
        XmlRpcValue value;
        record.structGetKeyAndValue(static_cast<int>(i), name, value);
        if (!drop(name)) copy.structSetValue(name, value);
    }
    return copy;
}

// The time a key with this update date is next due: the date at a random second of its day.
DateTime dueTimeOn(const Date& date);

// The start of the date's day; the infinities as the matching date-times.
DateTime startOf(const Date& date);
// A time as the handlers are told it: "2031-05-07 13:05:09", or "never" / "instant".
std::string handlerTimeText(const DateTime& time);

// Lookups over the index's "active" struct and "history" array, rebuilt whenever the value
// they were built from is replaced or grows: they keep a reading pass linear.
class IndexLookups {
  public:
    // The "active" entry named `id` in `registry`, or nullptr.
    const XmlRpcValue* findActiveEntry(const XmlRpcValue& registry, const std::string& id) const;
    // Adds an entry to `active` (the index's "active" struct) and to the lookup.
    void addActiveEntry(const XmlRpcValue& registry, XmlRpcValue& active, const std::string& id,
                        const XmlRpcValue& entry);
    // False only when no item of the index's history names `id`.
    bool historyMayHold(const XmlRpcValue& registry, const std::string& id) const;

  private:
    mutable XmlRpcValue indexedActive_;
    mutable std::size_t indexedActiveSize_ = 0;
    mutable std::unordered_map<std::string, XmlRpcValue> activeEntries_;
    mutable XmlRpcValue indexedHistory_;
    mutable std::size_t indexedHistorySize_ = 0;
    mutable std::unordered_map<std::string, int> historyNumbers_;
    mutable bool historyIrregular_ = false;
};

}  // namespace key
}  // namespace velmora
