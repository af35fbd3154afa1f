// One typed property of a key and the container that keeps them in document order.
#pragma once

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/variant.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "key/dates.h"

namespace velmora {
namespace key {

// One typed property of a key document. Immutable after construction.
class KeyProperty {
  public:
    // The alternatives, in this order: integer, boolean, string (may hold binary bytes), date.
    using Value = boost::variant<std::int64_t, bool, std::string, Date>;

    class BadCast : public std::runtime_error {
      public:
        explicit BadCast(const std::string& message) : std::runtime_error(message) {}
    };

    KeyProperty(std::string ns, std::string name, std::string comment, std::string value);
    KeyProperty(std::string ns, std::string name, std::string comment, Value value);

    std::string getNamespace() const { return ns_; }
    std::string getName() const { return name_; }
    std::string getComment() const { return comment_; }
    const Value& getValue() const { return value_; }

    // The value when it holds exactly the alternative T; no conversions between alternatives.
    template <typename T>
    T get() const {
        if (const T* value = boost::get<T>(&value_)) return *value;
        throw BadCast(badCastMessage(displayName(value_.which()), displayName(indexOf<T>())));
    }

    // Display names used in messages: "Integer", "bool", "string", "Date".
    static const char* displayName(int which);

    // Ordered-view key: (namespace, name).
    const std::string& nsRef() const { return ns_; }
    const std::string& nameRef() const { return name_; }

  private:
    template <typename T>
    static int indexOf() {
        return Value(T()).which();
    }
    std::string badCastMessage(const char* from, const char* to) const;

    std::string ns_;
    std::string name_;
    std::string comment_;
    Value value_;
};

namespace details {

struct BySequence {};
struct ByName {};

// A key's properties: document order, plus ordered non-unique lookup by (namespace, name) that
// keeps insertion order among equal names.
using KeyProperties = boost::multi_index_container<
    KeyProperty, boost::multi_index::indexed_by<
                     boost::multi_index::sequenced<boost::multi_index::tag<BySequence>>,
                     boost::multi_index::ordered_non_unique<
                         boost::multi_index::tag<ByName>,
                         boost::multi_index::composite_key<
                             KeyProperty,
                             boost::multi_index::const_mem_fun<KeyProperty, const std::string&,
                                                               &KeyProperty::nsRef>,
                             boost::multi_index::const_mem_fun<KeyProperty, const std::string&,
                                                               &KeyProperty::nameRef>>>>>;

using KeyPropertiesListIterator = KeyProperties::index<BySequence>::type::const_iterator;
using KeyPropertiesMapIterator = KeyProperties::index<ByName>::type::const_iterator;

}  // namespace details
}  // namespace key
}  // namespace velmora
