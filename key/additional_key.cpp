// The legacy line format read line by line into properties; the key it makes maps its names
// onto the model's fields.
#include "key/additional_key.h"

#include <boost/variant/get.hpp>
#include <cctype>

#include "key/property_failure.h"
#include "key/property_value.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {

namespace {

// Turns the text of a key into typed properties and then fills the key's fields from them. Text
// with a marker line is read as name=value lines; other text is decoded from hex into a number, a
// bar and a PHP text, whose $name=value; statements are read. Both routes pass each pair through
// add_property_value_mapped, which types the value and may store it under further names.
// init_from_text runs this first, because product, number, version and update date are looked up
// among the finished properties.
const char* const kBeginMarker = "-BEGIN TARNEL ADDITIONAL KEY-";
const char* const kInvalidData = "Unable to load key. Invalid key data.";
const char* const kInvalidLegacy = "Legacy key data is not valid";
// How many leading characters isHexPrefix tests; shorter text is not taken for the legacy form.
const std::size_t kLegacyDigits = 50;
// Longest key number accepted before the bar, in bytes; exactly 64 still passes.
const std::size_t kMaxLegacyNumber = 64;

// The legacy form as an editor saves it: without the line breaks and blanks after the digits.
std::string withoutTrailingBlanks(const std::string& text) {
    const std::string::size_type end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Looks at the first 50 characters and the even length, no further. A bad digit later in the text
// passes here and is refused by bytesFromHex.
bool isHexPrefix(const std::string& text) {
    if (text.size() < kLegacyDigits || text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < kLegacyDigits; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, the high half first: "4a" gives 4 * 16 + 10 = 74.
std::string bytesFromHex(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) throw ExKeyNotValid(kInvalidLegacy);
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

bool isQuote(char c) { return c == '\'' || c == '"'; }

// The spelling decides the type: '12' in quotes is a string, 12 an integer, true a boolean. The
// mapping relies on this, since boost::get throws when a value has another type than the one asked
// for.
KeyProperty::Value parseValue(const std::string& text) {
    if (!text.empty() && isQuote(text[0])) {
        // The size test catches a lone quote, which would otherwise count as its own closing
        // quote. Backslashes have no special meaning.
        if (text.size() < 2 || text.back() != text[0])
            throw details::ExBadProperty("Bad string value \"" + text + "\"");
        return text.substr(1, text.size() - 2);
    }
    if (text == "true") return true;
    if (text == "false") return false;
    return details::parse_integer(text);
}

void add(details::KeyProperties& properties, const std::string& name,
         const KeyProperty::Value& value) {
    properties.push_back(KeyProperty(core_namespace_uri, name, std::string(), value));
}

// The single property `name` of the core namespace as a string, if there is one.
bool optionalString(const Key& key, const std::string& name, std::string& out) {
    // An absent property leaves out untouched and is not an error; the caller decides whether it
    // was required.
    const auto range = key.findProperties(core_namespace_uri, name);
    if (range.first == range.second) return false;
    out = key.findProperty(core_namespace_uri, name).get<std::string>();
    return true;
}

}  // namespace

namespace details {

// Keyed by the value of the "name" property. A module not listed adds no product, so a key in the
// line format must then state its product itself or init_from_text refuses it.
const std::map<std::string, module_data>& Tarnel8Modules() {
    static const std::map<std::string, module_data> modules = {
        {"tarnel8-antivirus", {"tarnel-antivirus", "8.0"}},
        {"tarnel8-antivirus-pro", {"tarnel-antivirus-pro", "8.0"}},
        {"tarnel8-antispam", {"tarnel-antispam", "8.0"}},
        {"tarnel8-gameserver", {"tarnel-gameserver", "8.0"}},
        {"tarnel8-gameserver-plus", {"tarnel-gameserver-plus", "8.1"}},
        {"tarnel8-sitebuilder", {"tarnel-sitebuilder", "8.0"}},
        {"tarnel8-sitebuilder-pro", {"tarnel-sitebuilder-pro", "8.2"}},
        {"tarnel8-backup", {"tarnel-backup", "8.0"}},
        {"tarnel8-mailgate", {"tarnel-mailgate", "8.1"}},
        {"tarnel8-firewall", {"tarnel-firewall", "8.0"}},
        {"tarnel8-dnsguard", {"tarnel-dnsguard", "8.0"}},
        {"tarnel8-webstats", {"tarnel-webstats", "8.1"}},
        {"tarnel8-billing", {"tarnel-billing", "8.2"}},
        {"tarnel8-reseller", {"tarnel-reseller", "8.0"}},
        {"tarnel8-mediastream", {"tarnel-mediastream", "8.0"}},
        {"tarnel8-vpsmanager", {"tarnel-vpsmanager", "8.3"}},
        {"tarnel8-sslcenter", {"tarnel-sslcenter", "8.1"}},
        {"tarnel8-migrator", {"tarnel-migrator", "8.0"}},
    };
    return modules;
}

std::pair<std::string, std::string> legacyTextHook(const std::string& bytes) {
    const std::string::size_type bar = bytes.find('|');
    // The bar's position is also the number's length, so this demands 1 to 64 bytes before it.
    if (bar == std::string::npos || bar == 0 || bar > kMaxLegacyNumber)
        throw ExKeyNotValid(kInvalidLegacy);
    const std::string number = bytes.substr(0, bar);
    for (const char c : number) {
        // The number is placed between apostrophes in a statement: it may not end one.
        if (!std::isgraph(static_cast<unsigned char>(c)) || c == '\'' || c == ';' || c == '$')
            throw ExKeyNotValid(kInvalidLegacy);
    }
    const std::string text = bytes.substr(bar + 1);
    if (text.compare(0, 5, "<?php") != 0) throw ExKeyNotValid(kInvalidLegacy);
    // The PHP text comes first in the pair and the number second, the reverse of their order in
    // the bytes.
    return {text, number};
}

void add_property_value_mapped(KeyProperties& properties, const std::string& name,
                               const std::string& valueText) {
    try {
        add_property_value_checked(properties, name, valueText);
    } catch (...) {
        // Hands over the name and the raw value text, then rethrows the same exception, so callers
        // still see its original type.
        setPropertyFailure(name, valueText);
        throw;
    }
}

void add_property_value_checked(KeyProperties& properties, const std::string& name,
                                const std::string& valueText) {
    const KeyProperty::Value value = parseValue(valueText);
    if (name == "lim_date") {
        // One integer yields two properties with the same date. A quoted value is a string and
        // makes boost::get throw.
        const Date date = date_from_integer(boost::get<std::int64_t>(value));
        add(properties, "lim_date", date);
        add(properties, "expiration-date", date);
    } else if (name == "license_update_date") {
        add(properties, name, date_from_integer(boost::get<std::int64_t>(value)));
    } else if (name == "key") {
        std::string bytes;
        try {
            // The Base64 fault becomes ExKeyNotValid; the property holds the decoded bytes, not
            // the text.
            bytes = xmlrpc_util::decodeBase64(boost::get<std::string>(value));
        } catch (const XmlRpcFault&) {
            throw ExKeyNotValid("Key data is not valid: key is not valid Base64");
        }
        add(properties, name, bytes);
    } else if (name == "name") {
        const std::string& module = boost::get<std::string>(value);
        add(properties, name, value);
        // For example, "tarnel8-webstats" also adds product "tarnel-webstats" and version "8.1".
        const auto row = Tarnel8Modules().find(module);
        if (row != Tarnel8Modules().end()) {
            add(properties, "product", row->second.product);
            add(properties, "version", row->second.version);
        }
    } else if (name == "product_name") {
        add(properties, name, value);
        add(properties, "product", value);
    } else if (name == "product_version") {
        add(properties, name, value);
        add(properties, "version", value);
    } else {
        add(properties, name, value);
    }
}

}  // namespace details

KeyPtr AdditionalKey::fromString(const std::string& text, const std::string& name) {
    // The pointer owns the key before it is filled, so an exception while reading frees it.
    boost::shared_ptr<AdditionalKey> key(new AdditionalKey);
    key->initFromString(text, name);
    return key;
}

void AdditionalKey::initFromString(const std::string& text, const std::string& name) {
    // Must be set before init_from_text, which reads the text from this member.
    source = text;
    init_from_text();
    fileName = name;
}

void AdditionalKey::init_from_text() {
    // The end of a marker line picks the format; hex digits cannot contain it.
    if (source.find("--\n") != std::string::npos) {
        init_from_additional(source);
        optionalString(*this, kUpdatePasswordProperty, updateTicket);
        if (!optionalString(*this, "product", product))
            throw ExKeyNotValid(
                "Key is invalid: neither product name nor known module name is found");
        managedBy = "tarnel-unix";
    } else {
        const auto legacy = details::legacyTextHook(bytesFromHex(withoutTrailingBlanks(source)));
        std::string text = legacy.first;
        // Position 5 is just after "<?php", which legacyTextHook has checked. The number thus
        // becomes the first statement init_from_php reads, and arrives as key_number like in the
        // line format.
        text.insert(5, " $key_number='" + legacy.second + "';");
        init_from_php(text);
        optionalString(*this, kUpdatePasswordProperty, updateTicket);
        // The inner apostrophes make parseValue read a string. The field below is set directly,
        // whatever product the text itself names.
        details::add_property_value_mapped(properties, "product", "'tarnel-unix'");
        product = "tarnel-unix";
    }

    updateDate = NEVER;
    number = findProperty(core_namespace_uri, "key_number").get<std::string>();
    // The last dot splits the number: "AB.12.0001" gives number "AB.12" and version "0001". This
    // version comes from the key number, not from the "version" property.
    const std::string::size_type dot = number.rfind('.');
    if (dot != std::string::npos) {
        version = number.substr(dot + 1);
        number.erase(dot);
        idWithoutDot = false;
    } else {
        if (number.size() < 4)
            throw std::out_of_range("Key number is too short for a version: \"" + number + "\"");
        // Without a dot the last four characters are the version: "AB120001" gives "AB12" and
        // "0001". idWithoutDot records which form was read.
        version = number.substr(number.size() - 4);
        number.erase(number.size() - 4);
        idWithoutDot = true;
    }
    // Optional: without this property the date stays NEVER.
    const auto updates = findProperties(core_namespace_uri, "license_update_date");
    if (updates.first != updates.second)
        updateDate = findProperty(core_namespace_uri, "license_update_date").get<Date>();
}

void AdditionalKey::init_from_additional(const std::string& text) {
    const std::string::size_type start = text.find("--\n");
    if (start == std::string::npos) throw ExKeyNotValid(kInvalidData);
    const std::string::size_type bodyStart = start + 3;
    const std::string::size_type end = text.find("\n--", bodyStart);
    if (end == std::string::npos) throw ExKeyNotValid(kInvalidData);
    // Keeps the newline before the closing marker, so each line of the body ends in one and the
    // search for it below cannot fail. "--\nab=1\n--" gives "ab=1\n".
    const std::string body = text.substr(bodyStart, end + 1 - bodyStart);

    for (std::string::size_type line = 0; line < body.size();) {
        const std::string::size_type newline = body.find('\n', line);
        if (body[line] != '#') {
            const std::string::size_type eq = body.find('=', line);
            // Requires a value of at least one character on the same line. In "ab=1\n" eq is 2 and
            // newline 4, which passes; in "ab=\n" newline is 3 and 4 > 3 refuses. A blank line is
            // refused too, as any '=' found lies beyond its newline.
            if (eq == std::string::npos || eq + 2 > newline) throw ExKeyNotValid(kInvalidData);
            details::add_property_value_mapped(properties, body.substr(line, eq - line),
                                               body.substr(eq + 1, newline - eq - 1));
        }
        line = newline + 1;
    }
}

// Scans for statements rather than interpreting PHP: whatever stands between a ';' and the next
// '$' is skipped. A value starts right after the first '=', blank or tab behind the name.
void AdditionalKey::init_from_php(const std::string& text) {
    for (std::string::size_type dollar = text.find('$'); dollar != std::string::npos;) {
        const std::string::size_type nameStart = dollar + 1;
        std::string::size_type end = text.find(';', dollar);
        const std::string::size_type separator = text.find_first_of("= \t", nameStart);
        if (separator == std::string::npos || end == std::string::npos || end < separator)
            throw ExKeyNotValid(kInvalidData);
        // A semicolon inside quotes must not end the value. In "$n='a;b';" the first ';' is at 5,
        // but the closing quote is at 7, so end moves to 8 and the value is "'a;b'".
        if (separator + 1 < text.size() && isQuote(text[separator + 1])) {
            const std::string::size_type close = text.find(text[separator + 1], separator + 2);
            if (close == std::string::npos) throw ExKeyNotValid(kInvalidData);
            end = text.find(';', close + 1);
            if (end == std::string::npos) throw ExKeyNotValid(kInvalidData);
        }
        details::add_property_value_mapped(properties,
                                           text.substr(nameStart, separator - nameStart),
                                           text.substr(separator + 1, end - separator - 1));
        // Continues behind the statement, so a '$' inside a value is not taken for a name.
        dollar = text.find('$', end + 1);
    }
}

bool AdditionalKeyReader::testFormat(const std::string& text) const {
    // Only a sign of the format: text accepted here can still be refused by fromString.
    return text.find(kBeginMarker) != std::string::npos || isHexPrefix(withoutTrailingBlanks(text));
}

KeyPtr AdditionalKeyReader::fromString(const std::string& text, const std::string& name) const {
    return AdditionalKey::fromString(text, name);
}

}  // namespace key
}  // namespace velmora
