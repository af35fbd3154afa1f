// The index's values held without xmlrpc-c's value type: their making, copying and comparison.
#include "xmlrpc/index_value.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <unordered_map>

#include "key/dates.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace xmlrpc_util {

namespace {

// Structs up to this size are searched member by member; larger ones through a hash table.
const std::size_t kLinearSearchLimit = 8;

}  // namespace

// Field by field, microseconds included, so 10:00:00 and 10:00:00.000001 on the same day differ.
// No normalising takes place: hour 24 of one day is not equal to hour 0 of the next.
bool IndexDateTime::operator==(const IndexDateTime& other) const {
    return year == other.year && month == other.month && day == other.day && hour == other.hour &&
           minute == other.minute && second == other.second && micro == other.micro;
}

// The contents of an array (items) or a struct (members); one Compound serves both and the unused
// vector stays empty. Rule: up to kLinearSearchLimit members positions is empty, above it
// positions has an entry for each member. find trusts this and never falls back to scanning, so
// whatever changes members must go through add or call index afterwards.
struct IndexValue::Compound {
    std::vector<Member> members;
    std::vector<IndexValue> items;
    // Member positions by name, kept only for structs larger than kLinearSearchLimit.
    std::unordered_map<std::string, std::size_t> positions;

    // Null when no member has the name. The pointer leads into the members vector, so adding or
    // erasing a member can leave it dangling.
    const IndexValue* find(const std::string& name) const {
        if (members.size() <= kLinearSearchLimit) {
            for (const Member& member : members) {
                if (member.first == name) return &member.second;
            }
            return nullptr;
        }
        const auto found = positions.find(name);
        return found == positions.end() ? nullptr : &members[found->second].second;
    }

    // Rebuilds the table from nothing, as an erased member shifts all positions behind it. At or
    // below the limit it leaves the table empty, which is what find expects there.
    void index() {
        positions.clear();
        if (members.size() <= kLinearSearchLimit) return;
        for (std::size_t i = 0; i < members.size(); ++i) positions.emplace(members[i].first, i);
    }

    // The name must not be in the struct yet: nothing here looks for it, and set does so before
    // calling.
    void add(const std::string& name, IndexValue value) {
        members.emplace_back(name, std::move(value));
        // The ninth member crosses the limit, and index() enters all nine at once. From the tenth
        // on, one entry is enough: the tenth gets position 9.
        if (members.size() == kLinearSearchLimit + 1) {
            index();
        } else if (members.size() > kLinearSearchLimit) {
            positions.emplace(name, members.size() - 1);
        }
    }
};

IndexValue::IndexValue() = default;

// Sets no more than the type. An Array or Struct made this way still lacks its Compound, which
// makeArray and makeStruct add before anyone can use the value.
IndexValue::IndexValue(Type type) : type_(type) {}

IndexValue::IndexValue(const IndexValue& other)
    : type_(other.type_), time_(other.time_), text_(other.text_) {
    // One assignment stands for the whole union: a Double keeps its bits in the same storage as
    // integer_.
    integer_ = other.integer_;
    // A deep copy: copying the vectors copies each nested value through this same constructor. The
    // copied table stays valid because it holds positions, not pointers into the old vector.
    if (other.compound_) compound_.reset(new Compound(*other.compound_));
}

// Takes over the Compound without copying it. The source keeps its type but, if it was an array or
// struct, has no contents behind it, so assign to it before using it as one again.
IndexValue::IndexValue(IndexValue&& other) noexcept
    : type_(other.type_),
      time_(other.time_),
      text_(std::move(other.text_)),
      compound_(std::move(other.compound_)) {
    integer_ = other.integer_;
}

// Serves both copy and move assignment: the parameter is already a separate value, and swapping
// leaves the old contents in it to be freed on return. So a value can be assigned from one of its
// own members or items, as in v = v.get("a"), without losing the source halfway.
IndexValue& IndexValue::operator=(IndexValue other) noexcept {
    type_ = other.type_;
    integer_ = other.integer_;
    time_ = other.time_;
    text_.swap(other.text_);
    compound_.swap(other.compound_);
    return *this;
}

// Defined here, after Compound, since unique_ptr needs the complete type to delete it. Nested
// values are destroyed recursively.
IndexValue::~IndexValue() = default;

IndexValue IndexValue::makeInt(int value) {
    IndexValue made(Type::Int);
    made.integer_ = value;
    return made;
}

IndexValue IndexValue::makeI8(std::int64_t value) {
    IndexValue made(Type::I8);
    made.integer_ = value;
    return made;
}

IndexValue IndexValue::makeBool(bool value) {
    IndexValue made(Type::Bool);
    made.integer_ = value ? 1 : 0;
    return made;
}

IndexValue IndexValue::makeDouble(double value) {
    IndexValue made(Type::Double);
    made.real_ = value;
    return made;
}

IndexValue IndexValue::makeDateTime(const IndexDateTime& value) {
    IndexValue made(Type::DateTime);
    made.time_ = value;
    return made;
}

// The infinities have no date fields and become strings, so the result is not always of type
// DateTime; getTime reads both forms back.
IndexValue IndexValue::makeTime(const boost::posix_time::ptime& time) {
    if (time.is_pos_infinity()) return makeString("never");
    if (time.is_neg_infinity()) return makeString("instant");
    // is_special() is true for the infinities as well, so it has to come after them. What is left
    // for it is not_a_date_time.
    if (time.is_special())
        throw std::logic_error("Unexpected DateTime value " +
                               boost::posix_time::to_iso_string(time));
    const boost::gregorian::date date = time.date();
    const boost::posix_time::time_duration tod = time.time_of_day();
    IndexDateTime t;
    t.year = date.year();
    t.month = date.month();
    t.day = date.day();
    t.hour = static_cast<unsigned>(tod.hours());
    t.minute = static_cast<unsigned>(tod.minutes());
    t.second = static_cast<unsigned>(tod.seconds());
    // fractional_seconds() counts ticks, whose length depends on how Boost is built. A quarter of
    // a second is 250000 ticks at a million per second, or 250000000 at a billion, and both give
    // 250000. Multiplying before dividing keeps the fraction; anything finer than a microsecond is
    // cut off.
    t.micro = static_cast<unsigned>(tod.fractional_seconds() * 1000000LL /
                                    boost::posix_time::time_duration::ticks_per_second());
    return makeDateTime(t);
}

IndexValue IndexValue::makeString(std::string value) {
    IndexValue made(Type::String);
    made.text_ = std::move(value);
    return made;
}

IndexValue IndexValue::makeBase64(std::string bytes) {
    IndexValue made(Type::Base64);
    made.text_ = std::move(bytes);
    return made;
}

IndexValue IndexValue::makeArray() {
    IndexValue made(Type::Array);
    made.compound_.reset(new Compound);
    return made;
}

IndexValue IndexValue::makeStruct() {
    IndexValue made(Type::Struct);
    made.compound_.reset(new Compound);
    return made;
}

const char* typeName(IndexValue::Type type) {
    switch (type) {
        case IndexValue::Type::Nil:
            return "nil";
        case IndexValue::Type::Int:
            return "int";
        case IndexValue::Type::I8:
            return "i8";
        case IndexValue::Type::Bool:
            return "boolean";
        case IndexValue::Type::Double:
            return "double";
        case IndexValue::Type::DateTime:
            return "dateTime.iso8601";
        case IndexValue::Type::String:
            return "string";
        case IndexValue::Type::Base64:
            return "base64";
        case IndexValue::Type::Array:
            return "array";
        case IndexValue::Type::Struct:
            return "struct";
    }
    return "unknown";
}

// The match is exact, with no widening between numbers: getI8 on an Int throws "Value of type int
// where type i8 is expected". For arrays and structs this check must precede any use of compound_,
// which is null for the scalar types.
void IndexValue::requireType(Type expected) const {
    if (type_ != expected)
        throw std::runtime_error(std::string("Value of type ") + typeName(type_) + " where type " +
                                 typeName(expected) + " is expected");
}

int IndexValue::getInt() const {
    requireType(Type::Int);
    // The cast loses nothing, as makeInt is the one maker of this type and stores an int.
    return static_cast<int>(integer_);
}

std::int64_t IndexValue::getI8() const {
    requireType(Type::I8);
    return integer_;
}

bool IndexValue::getBool() const {
    requireType(Type::Bool);
    return integer_ != 0;
}

double IndexValue::getDouble() const {
    requireType(Type::Double);
    return real_;
}

IndexDateTime IndexValue::getDateTime() const {
    requireType(Type::DateTime);
    return time_;
}

boost::posix_time::ptime IndexValue::getTime() const {
    // Handles the strings "never" and "instant", and lets time_from_xmlrpc throw for anything
    // else. That function calls back here for a DateTime alone, so the two cannot call each other
    // endlessly.
    if (type_ != Type::DateTime) return time_from_xmlrpc(toXmlRpc(*this));
    // Boost's date throws for a year outside 1400 to 9999 or a day the month lacks. A default
    // IndexDateTime, with year 0, therefore cannot be turned into a ptime.
    return boost::posix_time::ptime(
        boost::gregorian::date(static_cast<unsigned short>(time_.year),
                               static_cast<unsigned short>(time_.month),
                               static_cast<unsigned short>(time_.day)),
        boost::posix_time::time_duration(time_.hour, time_.minute, time_.second) +
            boost::posix_time::microseconds(time_.micro));
}

const std::string& IndexValue::getString() const {
    requireType(Type::String);
    return text_;
}

const std::string& IndexValue::getBase64() const {
    requireType(Type::Base64);
    return text_;
}

std::size_t IndexValue::structSize() const { return members().size(); }

const std::vector<IndexValue::Member>& IndexValue::members() const {
    requireType(Type::Struct);
    return compound_->members;
}

const IndexValue* IndexValue::find(const std::string& name) const {
    requireType(Type::Struct);
    return compound_->find(name);
}

IndexValue* IndexValue::find(const std::string& name) {
    requireType(Type::Struct);
    // The cast is sound because this object is not const here. It gives access to the member's
    // value but not its name, so the position table cannot go stale through it.
    return const_cast<IndexValue*>(compound_->find(name));
}

const IndexValue& IndexValue::get(const std::string& name) const {
    const IndexValue* member = find(name);
    if (!member) throw std::runtime_error("No struct member \"" + name + "\"");
    return *member;
}

// Setting "a", "b" and then "a" again leaves two members, "a" first with the newer value. The
// returned reference holds until the next new member, which may move the vector's storage.
IndexValue& IndexValue::set(const std::string& name, IndexValue value) {
    // Besides looking for the name, find throws for a value that is not a struct, before compound_
    // is touched below.
    if (IndexValue* member = find(name)) {
        *member = std::move(value);
        return *member;
    }
    compound_->add(name, std::move(value));
    return compound_->members.back().second;
}

void IndexValue::erase(const std::string& name) {
    requireType(Type::Struct);
    std::vector<Member>& members = compound_->members;
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->first == name) {
            members.erase(it);
            // Positions behind the gap have moved down by one: with ten members, erasing position
            // 3 turns 4 to 9 into 3 to 8. Going from nine members to eight empties the table
            // instead. Each erase from a large struct thus costs a full rebuild.
            compound_->index();
            // Names are unique, so there is nothing more to find, and the iterator is no longer
            // valid.
            return;
        }
    }
}

std::size_t IndexValue::arraySize() const { return items().size(); }

const std::vector<IndexValue>& IndexValue::items() const {
    requireType(Type::Array);
    return compound_->items;
}

// Callers may add, remove or reorder items freely, as no table is kept for arrays.
std::vector<IndexValue>& IndexValue::items() {
    requireType(Type::Array);
    return compound_->items;
}

void IndexValue::append(IndexValue value) { items().push_back(std::move(value)); }

// Types must match first, so Int 5 and I8 5 are unequal. Structs with the same members in a
// different order are unequal too.
bool IndexValue::operator==(const IndexValue& other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case Type::Nil:
            return true;
        case Type::Int:
        case Type::I8:
        case Type::Bool:
            return integer_ == other.integer_;
        case Type::Double:
            // Floating-point comparison: a NaN differs even from itself, and 0.0 equals -0.0.
            return real_ == other.real_;
        case Type::DateTime:
            return time_ == other.time_;
        case Type::String:
        case Type::Base64:
            return text_ == other.text_;
        case Type::Array:
            return compound_->items == other.compound_->items;
        case Type::Struct:
            // Compares names and values pair by pair, recursing into nested values. The table is
            // left out because it follows from the members.
            return compound_->members == other.compound_->members;
    }
    return false;
}

// Builds the xmlrpc-c value bottom up, recursing once per nesting level. A fault from the C calls
// is thrown as soon as the call returns, before its result is wrapped.
XmlRpcValue toXmlRpc(const IndexValue& value) {
    XmlRpcEnv env;
    switch (value.type()) {
        case IndexValue::Type::Nil: {
            xmlrpc_value* nil = xmlrpc_nil_new(env);
            env.throwIfFaultOccurred();
            // The C constructor returns a reference that belongs to the caller. CONSUME_REFERENCE
            // hands it to the wrapper, which releases it; taking another one here would leak the
            // value.
            return XmlRpcValue(nil, XmlRpcValue::CONSUME_REFERENCE);
        }
        case IndexValue::Type::Int:
            return XmlRpcValue::makeInt(value.getInt());
        case IndexValue::Type::I8: {
            xmlrpc_value* i8 = xmlrpc_i8_new(env, value.getI8());
            env.throwIfFaultOccurred();
            return XmlRpcValue(i8, XmlRpcValue::CONSUME_REFERENCE);
        }
        case IndexValue::Type::Bool:
            return XmlRpcValue::makeBool(value.getBool());
        case IndexValue::Type::Double:
            return XmlRpcValue::makeDouble(value.getDouble());
        case IndexValue::Type::DateTime: {
            const IndexDateTime t = value.getDateTime();
            xmlrpc_datetime fields{};
            fields.Y = t.year;
            fields.M = t.month;
            fields.D = t.day;
            fields.h = t.hour;
            fields.m = t.minute;
            fields.s = t.second;
            fields.u = t.micro;
            xmlrpc_value* made = xmlrpc_datetime_new(env, fields);
            env.throwIfFaultOccurred();
            return XmlRpcValue(made, XmlRpcValue::CONSUME_REFERENCE);
        }
        case IndexValue::Type::String: {
            // Through the C interface, whose refusal is a fault: the C++ one crashes on a text
            // xmlrpc-c cannot hold.
            const std::string& text = value.getString();
            xmlrpc_value* string = xmlrpc_string_new_lp(env, text.size(), text.data());
            env.throwIfFaultOccurred();
            return XmlRpcValue(string, XmlRpcValue::CONSUME_REFERENCE);
        }
        case IndexValue::Type::Base64: {
            const std::string& bytes = value.getBase64();
            return XmlRpcValue::makeBase64(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           bytes.size());
        }
        case IndexValue::Type::Array: {
            XmlRpcValue array = XmlRpcValue::makeArray();
            for (const IndexValue& item : value.items()) array.arrayAppendItem(toXmlRpc(item));
            return array;
        }
        case IndexValue::Type::Struct: {
            // xmlrpc-c looks members up one by one: this is for small structs.
            XmlRpcValue record = XmlRpcValue::makeStruct();
            for (const IndexValue::Member& member : value.members()) {
                const XmlRpcValue item = toXmlRpc(member.second);
                // String values are refused by xmlrpc_string_new_lp, but names are passed as raw
                // bytes and need their own check. A name with U+1F600, four bytes in UTF-8, stops
                // here.
                if (!fitsXmlRpcString(member.first))
                    throw XmlRpcFault(-509, "A character beyond U+FFFF is not accepted");
                xmlrpc_struct_set_value_n(env, record.borrowReference(), member.first.data(),
                                          member.first.size(), item.borrowReference());
                env.throwIfFaultOccurred();
            }
            return record;
        }
    }
    throw std::logic_error("Unknown value type");
}

// The reverse of toXmlRpc, recursing in the same way. The result shares nothing with the xmlrpc-c
// value.
IndexValue fromXmlRpc(const XmlRpcValue& value) {
    XmlRpcEnv env;
    switch (value.getType()) {
        case XMLRPC_TYPE_NIL:
            return IndexValue();
        case XMLRPC_TYPE_INT:
            return IndexValue::makeInt(value.getInt());
        case XMLRPC_TYPE_I8: {
            xmlrpc_int64 i8 = 0;
            xmlrpc_read_i8(env, value.borrowReference(), &i8);
            env.throwIfFaultOccurred();
            return IndexValue::makeI8(i8);
        }
        case XMLRPC_TYPE_BOOL:
            return IndexValue::makeBool(value.getBool());
        case XMLRPC_TYPE_DOUBLE:
            return IndexValue::makeDouble(value.getDouble());
        case XMLRPC_TYPE_DATETIME: {
            xmlrpc_datetime fields{};
            // Reads the fields themselves, not a text form; time_from_xmlrpc relies on this for
            // dates outside 1970 to 2106.
            xmlrpc_read_datetime(env, value.borrowReference(), &fields);
            env.throwIfFaultOccurred();
            IndexDateTime t;
            t.year = fields.Y;
            t.month = fields.M;
            t.day = fields.D;
            t.hour = fields.h;
            t.minute = fields.m;
            t.second = fields.s;
            t.micro = fields.u;
            return IndexValue::makeDateTime(t);
        }
        case XMLRPC_TYPE_STRING:
            return IndexValue::makeString(value.getString());
        case XMLRPC_TYPE_BASE64: {
            const unsigned char* data = nullptr;
            std::size_t length = 0;
            value.getBase64(data, length);
            // Built with its length, so zero bytes within the data are kept.
            return IndexValue::makeBase64(std::string(reinterpret_cast<const char*>(data), length));
        }
        case XMLRPC_TYPE_ARRAY: {
            IndexValue array = IndexValue::makeArray();
            const int size = value.arraySize();
            array.items().reserve(static_cast<std::size_t>(size));
            for (int i = 0; i < size; ++i) array.append(fromXmlRpc(value.arrayGetItem(i)));
            return array;
        }
        case XMLRPC_TYPE_STRUCT: {
            IndexValue record = IndexValue::makeStruct();
            const int size = value.structSize();
            for (int i = 0; i < size; ++i) {
                std::string name;
                XmlRpcValue member;
                value.structGetKeyAndValue(i, name, member);
                // set looks each name up before adding it; beyond eight members that goes through
                // the table, so a large struct is read in time proportional to its size.
                record.set(name, fromXmlRpc(member));
            }
            return record;
        }
        default:
            // Reached for xmlrpc-c types with no counterpart in IndexValue::Type, such as C
            // pointers.
            throw std::runtime_error("A value of a type the index cannot hold");
    }
}

}  // namespace xmlrpc_util
}  // namespace velmora
