// The one UTF-8 rule of the project: well-formed sequences only.
#pragma once

#include <cstddef>
#include <string>

namespace velmora {
namespace key {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 for an ASCII byte), or 0
// for bytes that are not one: shortest forms only, no surrogates, nothing beyond U+10FFFF
// (RFC 3629). The index's texts, the JSON the tool writes and the tool's choice between text and
// Base64 all judge bytes by it.
std::size_t utf8Length(const char* text, std::size_t size, std::size_t at);
inline std::size_t utf8Length(const std::string& text, std::size_t at) {
    return utf8Length(text.data(), text.size(), at);
}

// The character of the well-formed sequence of `length` bytes at `at`.
unsigned long utf8Character(const std::string& text, std::size_t at, std::size_t length);

}  // namespace key
}  // namespace velmora
