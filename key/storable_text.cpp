// Which texts the index can carry, and the escaping of any text for a terminal or a log.
#include "key/storable_text.h"

#include "key/key_server_address.h"
#include "key/utf8.h"

namespace velmora {
namespace key {

namespace {

enum class Utf8 { Valid, Invalid, Unstorable };

// Whether `text` is well-formed UTF-8 whose characters the index can hold: XML 1.0 allows
// neither U+FFFE nor U+FFFF, and the XML-RPC library refuses anything beyond the Basic
// Multilingual Plane.
Utf8 checkUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8Length(text, at);
        if (length == 0) return Utf8::Invalid;
        if (length > 1) {
            const unsigned long character = utf8Character(text, at, length);
            if (character == 0xFFFE || character > 0xFFFD) return Utf8::Unstorable;
        }
        at += length;
    }
    return Utf8::Valid;
}

}  // namespace

void requireStorableText(const std::string& field, const std::string& value) {
    for (const char c : value) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            throw ExKeyNotValid("Key data is not valid: " + field +
                                " contains a control character");
    }
    const Utf8 utf8 = checkUtf8(value);
    if (utf8 == Utf8::Invalid)
        throw ExKeyNotValid("Key data is not valid: " + field + " is not valid UTF-8");
    if (utf8 == Utf8::Unstorable)
        throw ExKeyNotValid("Key data is not valid: " + field +
                            " contains a character the index cannot hold");
}

void requireStorableKey(const Key& key) {
    requireStorableText("key_number", key.getId());
    requireStorableText("product_name", key.getProduct());
    requireStorableText("update_ticket", key.getUpdateTicket());
    requireStorableText("managed_by", key.getManagedBy());
    requireStorableText("key_server_url", keyServerUrl(key, std::string()));
    requireStorableText("instance_id", key.getInstanceId());
}

std::string printableText(const std::string& text, bool keepLineBreaks) {
    static const char digits[] = "0123456789abcdef";
    const auto escape = [&](std::string& out, unsigned char u) {
        out += "\\x";
        out += digits[u >> 4];
        out += digits[u & 15];
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if ((u < 0x20 && !(keepLineBreaks && u == '\n')) || u == 0x7F) {
            escape(out, u);
        } else if (u == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: controls too (U+009B starts a terminal sequence).
            escape(out, u);
            escape(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(u);
        }
    }
    return out;
}

}  // namespace key
}  // namespace velmora
