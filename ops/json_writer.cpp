// The JSON writer's escaping and separators, and the time form of this system's JSON.
#include "ops/json_writer.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>

#include "key/utf8.h"

namespace velmora {
namespace key {

// Runs before every key and value. A value right after its key takes no comma; otherwise the
// innermost container's flag decides, and is then set. In {"a":1,"b":2} the key a finds the flag
// false, 1 only clears afterKey_, and b finds the flag true and writes the comma. At the top level
// there is no container, so nothing is written between values.
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!hasElement_.empty()) {
        if (hasElement_.back()) out_ << ',';
        hasElement_.back() = true;
    }
}

JsonWriter& JsonWriter::beginObject() {
    // Must come before push_back, so that the comma and the flag belong to the enclosing
    // container, not to the new one.
    separate();
    out_ << '{';
    hasElement_.push_back(false);
    return *this;
}

// Needs an open container, as pop_back on an empty vector is undefined. The parent's flag was
// already set when this object began.
JsonWriter& JsonWriter::endObject() {
    out_ << '}';
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_ << '[';
    hasElement_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_ << ']';
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(const std::string& name) {
    separate();
    out_ << quote(name) << ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) {
    separate();
    out_ << quote(text);
    return *this;
}

JsonWriter& JsonWriter::value(long long number) {
    separate();
    out_ << number;
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    separate();
    out_ << (flag ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ << "null";
    return *this;
}

// Bytes that are not UTF-8 (a file name, a handler's output) become U+FFFD: the document stays
// valid JSON.
std::string JsonWriter::quote(const std::string& text) {
    std::string result = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t length = utf8Length(text, i);
            if (length == 0) {
                // Only one byte is consumed, so C0 AF gives two replacement characters.
                result += "\\ufffd";
            } else {
                result.append(text, i, length);
                // The loop's own ++i steps over the last byte.
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                result += "\\\"";
                break;
            case '\\':
                result += "\\\\";
                break;
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\t':
                result += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    result += escaped;
                } else {
                    result += c;
                }
        }
    }
    return result + "\"";
}

bool isPrintableText(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
        const std::size_t length = utf8Length(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string isoTimeText(const DateTime& time) {
    // Special values have no calendar fields to print, so boost's words for them are used.
    if (time.is_special()) return boost::posix_time::to_iso_extended_string(time);
    const Date date = time.date();
    const boost::posix_time::time_duration tod = time.time_of_day();
    char text[40];
    const int length = std::snprintf(
        text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year()),
        static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(tod.hours()),
        static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
    // The width follows boost's tick resolution, so leading zeros survive: with microseconds, a
    // tick count of 1 becomes .000001.
    if (tod.fractional_seconds() != 0)
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%0*lld",
                      static_cast<int>(boost::posix_time::time_duration::num_fractional_digits()),
                      static_cast<long long>(tod.fractional_seconds()));
    return text;
}

// Does no time-zone conversion: the Z holds only if the caller passes UTC. A special value or a
// time with a fraction gives a text that timeFromJsonText does not accept.
std::string jsonTimeText(const DateTime& time) { return isoTimeText(time) + "Z"; }

DateTime timeFromJsonText(const std::string& text) {
    // The length check comes first because text[10] and back() rely on it.
    if (text.size() != 20 || text[10] != 'T' || text.back() != 'Z') return DateTime();
    try {
        // The parser lets fields run over ("T99:59:59" is the next day's 03:59:59): only a time
        // that is written back as the same text is one.
        const DateTime time = boost::posix_time::from_iso_extended_string(text.substr(0, 19));
        if (!time.is_special() && jsonTimeText(time) == text) return time;
    } catch (const std::exception&) {
    }
    return DateTime();
}

}  // namespace key
}  // namespace velmora
