// The key's lookups over its properties, its number and product, the secret property's name,
// and the key the index alone knows (UnknownKey).
#include "key/key.h"

#include <XmlRpcCpp.h>

#include <cctype>

namespace velmora {
namespace key {

const char* const core_namespace_uri = "qvkey:core";
const char* const kUpdateTicketProperty = "update-ticket";
const char* const kUpdatePasswordProperty = "update_password";

bool isUpdateTicketProperty(const std::string& name) {
    return name == kUpdateTicketProperty || name == kUpdatePasswordProperty;
}

namespace details {
bool ignore_errors = false;
}

namespace {

std::string propertyMessage(const char* prefix, const std::string& ns, const std::string& name) {
    return std::string(prefix) + "ns=\"" + ns + "\", name=\"" + name + "\"";
}

}  // namespace

Key::ExNoProperty::ExNoProperty(const std::string& ns, const std::string& name)
    : std::runtime_error(propertyMessage("Property not found: ", ns, name)) {}

Key::ExMultiplePropertes::ExMultiplePropertes(const std::string& ns, const std::string& name)
    : std::runtime_error(propertyMessage("Multiple properties with the same name: ", ns, name)) {}

// A key whose reader sets no update date keeps NEVER; both UnknownKey constructors leave it so.
Key::Key() : updateDate(NEVER) {}

Key::~Key() = default;

std::string Key::getId() const { return idWithoutDot ? number + version : number + "." + version; }

// Skips leading spaces, then stops at the first character that is no digit: "A.17" gives 17,
// "A.1.5" gives 1, and "A" gives 0. The sum is unsigned, so a number above 4294967295 wraps
// around.
std::uint32_t Key::getKeyNumber() const {
    const std::string::size_type dot = number.find('.');
    const std::string digits = dot == std::string::npos ? number : number.substr(dot + 1);
    std::string::size_type i = 0;
    while (i < digits.size() && std::isspace(static_cast<unsigned char>(digits[i]))) ++i;
    std::uint32_t value = 0;
    for (; i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i])); ++i)
        value = value * 10 + static_cast<std::uint32_t>(digits[i] - '0');
    return value;
}

// An unknown name gives an empty range, not an error. The iterators point into this key's own
// container, so they must not outlive the key.
std::pair<Key::map_iterator, Key::map_iterator> Key::findProperties(const std::string& ns,
                                                                    const std::string& name) const {
    const auto range = properties.get<details::ByName>().equal_range(std::make_tuple(ns, name));
    return {map_iterator(range.first), map_iterator(range.second)};
}

const KeyProperty& Key::findProperty(const std::string& ns, const std::string& name) const {
    const auto range = findProperties(ns, name);
    // The empty range must be ruled out first, since std::next on an end iterator is undefined.
    // The reference returned below belongs to the key's container.
    if (range.first == range.second) throw ExNoProperty(ns, name);
    if (std::next(range.first) != range.second) throw ExMultiplePropertes(ns, name);
    return *range.first;
}

std::pair<Key::list_iterator, Key::list_iterator> Key::getAllProperties() const {
    const auto& list = properties.get<details::BySequence>();
    return {list_iterator(list.begin()), list_iterator(list.end())};
}

UnknownKey::UnknownKey(const std::string& name, const std::string& product,
                       const std::string& fileName, const std::string& updateTicket) {
    setId(name);
    this->product = product;
    this->fileName = fileName;
    this->updateTicket = updateTicket;
}

UnknownKey::UnknownKey(const std::string& name, const XmlRpcValue& record) {
    setId(name);
    // Only the product is required; a missing "filename" or "key_update_cookie" leaves its field
    // empty. A fault on any member aborts the construction, so no half-filled key remains.
    try {
        product = record.structGetValue("key_product_name").getString();
        if (record.structHasKey("filename"))
            fileName = record.structGetValue("filename").getString();
        if (record.structHasKey("key_update_cookie"))
            updateTicket = record.structGetValue("key_update_cookie").getString();
    } catch (const XmlRpcFault& fault) {
        throw ExKeyNotValid(fault.getFaultString());
    }
}

// Splits the name so that getId joins it back unchanged. The first dot divides: "A.1.0001" becomes
// number "A" and version "1.0001", whose later dot stays in the version.
void UnknownKey::setId(const std::string& name) {
    const std::string::size_type dot = name.find('.');
    if (dot != std::string::npos) {
        number = name.substr(0, dot);
        version = name.substr(dot + 1);
    } else {
        idWithoutDot = true;
        // Without a dot the last four characters are the version: "A10001" becomes "A1" and
        // "0001". Names shorter than five are halved instead, which keeps the subtraction from
        // going below zero: "abc" becomes "a" and "bc". A single character goes to the version and
        // leaves the number empty.
        const std::string::size_type split = name.size() < 5 ? name.size() / 2 : name.size() - 4;
        number = name.substr(0, split);
        version = name.substr(split);
    }
}

// The first property that holds a Date wins, and those of another type are passed over. Going
// through findProperties means that neither a missing nor a repeated name throws, as findProperty
// would.
Date expirationDate(const Key& key) {
    const auto range = key.findProperties(core_namespace_uri, "expiration-date");
    for (auto it = range.first; it != range.second; ++it) {
        if (const Date* date = boost::get<Date>(&it->getValue())) return *date;
    }
    return Date(boost::gregorian::not_a_date_time);
}

}  // namespace key
}  // namespace velmora
