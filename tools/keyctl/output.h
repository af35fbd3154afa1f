// qv-keyctl's output: tables and JSON from the same typed cells, so both say the same.
#pragma once

#include <string>
#include <vector>

#include "key/dates.h"
#include "ops/json_writer.h"

namespace velmora {
namespace tools {

// One value of the tool's output, with its JSON type. Text output shows it as `text`; JSON as
// a string, number, boolean, null or array.
class Cell {
  public:
    enum Type { String, Number, Boolean, Null, Array };

    Cell() : type_(Null) {}
    static Cell string(const std::string& text) { return Cell(String, text); }
    // An empty text becomes null.
    static Cell optional(const std::string& text) { return text.empty() ? Cell() : string(text); }
    static Cell number(long long value) { return Cell(Number, std::to_string(value)); }
    static Cell boolean(bool value) { return Cell(Boolean, value ? "true" : "false"); }
    static Cell strings(const std::vector<std::string>& items);
    // "2031-05-07T13:05:09Z" in JSON, "2031-05-07 13:05:09" as text; "never" as text and null
    // in JSON for positive infinity, "instant" as text and the Unix epoch in JSON for negative
    // infinity (due at once).
    static Cell time(const key::DateTime& time);
    // "2031-05-07"; "never" as text and null in JSON; "instant" as text and the epoch's date in
    // JSON.
    static Cell date(const key::Date& date);

    Type type() const { return type_; }
    const std::string& text() const { return text_; }
    void write(key::JsonWriter& json) const;
    // A mark shown after the value on a terminal ("expired", ...); not part of the JSON.
    Cell& marked(const std::string& colour) {
        colour_ = colour;
        return *this;
    }
    const std::string& colour() const { return colour_; }

  private:
    Cell(Type type, std::string text) : type_(type), text_(std::move(text)) {}
    Type type_;
    std::string text_;
    std::string json_;  // the JSON text where it differs from `text_`
    std::vector<std::string> items_;
    std::string colour_;
    friend class Record;
};

// Named values in order: one object in JSON, "name: value" lines as text.
class Record {
  public:
    Record& add(const std::string& name, const Cell& cell) {
        fields_.emplace_back(name, cell);
        return *this;
    }
    const std::vector<std::pair<std::string, Cell>>& fields() const { return fields_; }
    void write(key::JsonWriter& json) const;
    // The fields alone, into an object the caller has begun (to add its own after them).
    void writeFields(key::JsonWriter& json) const;
    std::string text() const;

  private:
    std::vector<std::pair<std::string, Cell>> fields_;
};

// Rows of records with the same names: an array of objects in JSON; as text a header of the
// names in capitals (unless `headers` is false) and a line per row, columns aligned on a
// terminal and separated by one tab otherwise, an empty value shown as "-".
std::string tableText(const std::vector<Record>& rows, const std::vector<std::string>& columns,
                      bool headers, bool terminal, bool colour);
std::string tableJson(const std::vector<Record>& rows);

}  // namespace tools
}  // namespace velmora
