// The index file ("registry.xml") as the repository reads it: within bounds, parsed, its members
// set only where they change, the history's key numbers; and the index's times (when a key is
// due, how the handlers are told a time).
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "key/dates.h"
#include "key/directory.h"
#include "xmlrpc/index_value.h"

namespace velmora {
namespace key {

using xmlrpc_util::IndexValue;

// The index file's name in the repository directory.
constexpr char kIndexFileName[] = "registry.xml";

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

// Sets one member only where it differs; a read-only pass that would change it needs writing.
void xmlrpc_struct_set_w_check(IndexValue& record, const std::string& name, IndexValue value,
                               bool write);

// The index parsed from `text` (the content of `file`): ExOpenRepositoryRegistry when it is
// empty or cannot be parsed.
IndexValue parseIndex(const boost::filesystem::path& file, const std::string& text);

// The text of the index file `name` in `dir`, refused unread when it is larger than any
// repository makes it.
std::string readIndex(const Directory& dir, const std::string& name);

// A string member of a value, or `fallback` when it is absent, not a string or the value is no
// struct.
std::string stringMember(const IndexValue& record, const std::string& name,
                         const std::string& fallback = std::string());

// The key numbers that the items of an index's history name, to find the items of a key
// without reading them all.
class HistoryNumbers {
  public:
    // `history` is the index's history, or null when it has none.
    explicit HistoryNumbers(const IndexValue* history);
    // False only when no item of the history this was made from names `id`.
    bool mayHold(const std::string& id) const { return irregular_ || numbers_.count(id) != 0; }

  private:
    std::unordered_set<std::string> numbers_;
    bool irregular_ = false;  // an item without a key number, or the history is no array
};

// The time a key with this update date is next due: the date at a random second of its day.
DateTime dueTimeOn(const Date& date);

// The start of the date's day; the infinities as the matching date-times.
DateTime startOf(const Date& date);
// A time as the handlers are told it: "2031-05-07 13:05:09", or "never" / "instant".
std::string handlerTimeText(const DateTime& time);

}  // namespace key
}  // namespace velmora
