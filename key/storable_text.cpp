#include "key/storable_text.h"

#include "key/key_server.h"

namespace velmora {
namespace key {

namespace {

enum class Utf8 { Valid, Invalid, Unstorable };

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF) whose
// characters the index can hold: XML 1.0 allows neither U+FFFE nor U+FFFF, and the XML-RPC
// library refuses anything beyond the Basic Multilingual Plane.
Utf8 checkUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) continue;
        int extra;
        unsigned long code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return Utf8::Invalid;
        }
        if (end - p < extra) return Utf8::Invalid;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return Utf8::Invalid;
            code = (code << 6) | (*p & 0x3F);
        }
        const unsigned long smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return Utf8::Invalid;
        if (code == 0xFFFE || code > 0xFFFD) return Utf8::Unstorable;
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
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(keepLineBreaks && c == '\n')) || u == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace key
}  // namespace velmora
