// The index's values (structs, arrays, strings, date-times) as the library holds them, without
// xmlrpc-c's value type.
#pragma once

#include <XmlRpcCpp.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace xmlrpc_util {

// A date-time as an XML-RPC value holds it: its fields, with microseconds.
struct IndexDateTime {
    unsigned year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
    bool operator==(const IndexDateTime& other) const;
};

// A value read from or written to XML-RPC text, held the way a repository's index needs it:
// by value, with structs whose members are found by hashing, so that reading and building an
// index of N keys costs N and not N². It holds every type that XML-RPC text can carry.
class IndexValue {
  public:
    // xmlrpc-c's type codes.
    enum class Type {
        Int = XMLRPC_TYPE_INT,
        Bool = XMLRPC_TYPE_BOOL,
        Double = XMLRPC_TYPE_DOUBLE,
        DateTime = XMLRPC_TYPE_DATETIME,
        String = XMLRPC_TYPE_STRING,
        Base64 = XMLRPC_TYPE_BASE64,
        Array = XMLRPC_TYPE_ARRAY,
        Struct = XMLRPC_TYPE_STRUCT,
        Nil = XMLRPC_TYPE_NIL,
        I8 = XMLRPC_TYPE_I8
    };
    using Member = std::pair<std::string, IndexValue>;

    // Nil.
    IndexValue();
    IndexValue(const IndexValue& other);
    IndexValue(IndexValue&& other) noexcept;
    IndexValue& operator=(IndexValue other) noexcept;
    ~IndexValue();

    static IndexValue makeInt(int value);
    static IndexValue makeI8(std::int64_t value);
    static IndexValue makeBool(bool value);
    static IndexValue makeDouble(double value);
    static IndexValue makeDateTime(const IndexDateTime& value);
    static IndexValue makeString(std::string value);
    static IndexValue makeBase64(std::string bytes);
    static IndexValue makeArray();
    static IndexValue makeStruct();
    // A dateTime.iso8601 value; the strings "never" and "instant" for the two infinities, as
    // xmlrpc_from_time makes them.
    static IndexValue makeTime(const boost::posix_time::ptime& time);

    Type type() const { return type_; }
    bool isStruct() const { return type_ == Type::Struct; }
    bool isArray() const { return type_ == Type::Array; }
    bool isString() const { return type_ == Type::String; }

    // The scalar of its type; std::runtime_error naming both types for any other.
    int getInt() const;
    std::int64_t getI8() const;
    bool getBool() const;
    double getDouble() const;
    IndexDateTime getDateTime() const;
    // The time of a value made by makeTime, read as time_from_xmlrpc reads it.
    boost::posix_time::ptime getTime() const;
    const std::string& getString() const;
    const std::string& getBase64() const;

    // Struct members in their stored order. A member set again keeps its place.
    std::size_t structSize() const;
    const std::vector<Member>& members() const;
    const IndexValue* find(const std::string& name) const;
    IndexValue* find(const std::string& name);
    bool has(const std::string& name) const { return find(name) != nullptr; }
    // The member `name`; std::runtime_error when there is none.
    const IndexValue& get(const std::string& name) const;
    // Sets the member `name`, in place when it exists, else at the end; returns it.
    IndexValue& set(const std::string& name, IndexValue value);
    // Removes the member `name`, if any; the others keep their order.
    void erase(const std::string& name);

    // Array items.
    std::size_t arraySize() const;
    const std::vector<IndexValue>& items() const;
    std::vector<IndexValue>& items();
    void append(IndexValue value);

    // The same value: same type and contents, members compared in order.
    bool operator==(const IndexValue& other) const;
    bool operator!=(const IndexValue& other) const { return !(*this == other); }

  private:
    struct Compound;
    explicit IndexValue(Type type);
    void requireType(Type expected) const;

    Type type_ = Type::Nil;
    union {
        std::int64_t integer_ = 0;
        double real_;
    };
    IndexDateTime time_;
    std::string text_;  // a string, or the bytes of base64
    std::unique_ptr<Compound> compound_;
};

const char* typeName(IndexValue::Type type);

// The same value in xmlrpc-c's form, and back.
XmlRpcValue toXmlRpc(const IndexValue& value);
IndexValue fromXmlRpc(const XmlRpcValue& value);

}  // namespace xmlrpc_util
}  // namespace velmora
