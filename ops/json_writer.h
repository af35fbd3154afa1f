// The JSON text the daemon and qv-keyctl write (status file, --json output): one writer, so
// every JSON they print escapes and types values alike.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "key/dates.h"

namespace velmora {
namespace key {

// A compact JSON text built member by member. Strings must be UTF-8; callers encode binary
// data first.
class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(const std::string& name);
    JsonWriter& value(const std::string& text);
    JsonWriter& value(const char* text) { return value(std::string(text)); }
    JsonWriter& value(long long number);
    JsonWriter& value(bool flag);
    JsonWriter& null();
    std::string str() const { return out_.str(); }

    static std::string quote(const std::string& text);

  private:
    void separate();
    std::ostringstream out_;
    // Per open container: whether it has an element yet.
    std::vector<bool> hasElement_;
    bool afterKey_ = false;
};

// "2031-05-07T13:05:09", with ".ffffff" when the time has a fraction: boost's ISO extended
// text, made without its stream formatting.
std::string isoTimeText(const DateTime& time);

// A time as this system's JSON gives it, "2031-05-07T13:05:09Z" (UTC), and back: not-a-date-time
// for any other text, fields out of range included.
std::string jsonTimeText(const DateTime& time);
DateTime timeFromJsonText(const std::string& text);

// Whether a byte string is well-formed UTF-8 (utf8Length) without control characters other
// than tab and line breaks, that is, text that can be shown as it is; the JSON writer keeps
// such text byte for byte.
bool isPrintableText(const std::string& bytes);

}  // namespace key
}  // namespace velmora
