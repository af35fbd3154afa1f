// Cells, records and tables as text (aligned on a terminal, tab-separated otherwise) and as JSON.
#include "tools/keyctl/output.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "key/storable_text.h"

namespace velmora {
namespace tools {

// The joined text serves tables while items_ keeps the elements apart for JSON: {"a", "b"} shows
// as "a, b" and is written as ["a","b"]. An empty list shows as "-" in a table but is still an
// array in JSON.
Cell Cell::strings(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    Cell cell(Array, text);
    cell.items_ = items;
    return cell;
}

Cell Cell::time(const key::DateTime& time) {
    if (time.is_pos_infinity()) return Cell(Null, "never");
    // No time at all gives an empty null cell, shown as "-", so it stays distinct from "never" in
    // text although both are null in JSON.
    if (time.is_not_a_date_time()) return Cell();
    if (time.is_neg_infinity()) {
        Cell cell(String, "instant");
        cell.json_ = "1970-01-01T00:00:00Z";
        return cell;
    }
    // Every time is UTC, and the text says so; set-update-time reads it back as printed.
    std::string text = key::isoTimeText(time);
    Cell cell(String, text + " UTC");
    // Index 10 is the T after the ten characters of the date: 2031-05-07T13:05:09 UTC becomes
    // 2031-05-07 13:05:09 UTC. The JSON form is built from `text`, which keeps its T.
    cell.text_[10] = ' ';
    cell.json_ = text + "Z";
    return cell;
}

Cell Cell::date(const key::Date& date) {
    if (date.is_pos_infinity()) return Cell(Null, "never");
    if (date.is_neg_infinity()) {
        Cell cell(String, "instant");
        cell.json_ = "1970-01-01";
        return cell;
    }
    // Both infinities have returned by now, so this catches not-a-date, which must not reach the
    // formatting below.
    if (date.is_special()) return Cell();
    return string(boost::gregorian::to_iso_extended_string(date));
}

void Cell::write(key::JsonWriter& json) const {
    switch (type_) {
        case Null:
            json.null();
            return;
        case Boolean:
            json.value(text_ == "true");
            return;
        case Number:
            // number() made this text from a long long, so parsing it back neither fails nor
            // overflows.
            json.value(std::stoll(text_));
            return;
        case Array:
            json.beginArray();
            for (const std::string& item : items_) json.value(item);
            json.endArray();
            return;
        case String:
            json.value(json_.empty() ? text_ : json_);
            return;
    }
}

void Record::write(key::JsonWriter& json) const {
    json.beginObject();
    writeFields(json);
    json.endObject();
}

void Record::writeFields(key::JsonWriter& json) const {
    for (const auto& field : fields_) {
        json.key(field.first);
        field.second.write(json);
    }
}

namespace {

// A cell as a table shows it: on one line, its control characters as \xNN.
std::string shown(const Cell* cell) {
    // A column the record lacks and an empty value look the same here; only the JSON tells them
    // apart.
    return !cell || cell->text().empty() ? std::string("-")
                                         : key::printableText(cell->text(), false);
}

}  // namespace

std::string Record::text() const {
    // An absent value as the tables show it; each on its line, escaped as a table's cells.
    std::string out;
    for (const auto& field : fields_) out += field.first + ": " + shown(&field.second) + "\n";
    return out;
}

namespace {

std::string upper(std::string text) {
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Finds a field by name, not position, so records may order their fields differently or lack some.
// With a repeated name the first one wins, whereas the JSON writes every field.
const Cell* cellOf(const Record& row, const std::string& column) {
    for (const auto& field : row.fields()) {
        if (field.first == column) return &field.second;
    }
    return nullptr;
}

}  // namespace

// Builds two grids of the same shape, shown texts and colours, then measures the columns and joins
// the lines. Measuring needs all rows first, so nothing is output until the grids are complete.
std::string tableText(const std::vector<Record>& rows, const std::vector<std::string>& columns,
                      bool headers, bool terminal, bool colour) {
    // Each cell as shown, once: a table of many keys is mostly this.
    std::vector<std::vector<std::string>> texts, colours;
    if (headers) {
        std::vector<std::string> names;
        for (const std::string& column : columns) names.push_back(upper(column));
        texts.push_back(std::move(names));
        // Empty colours for the header keep both grids in step, so one row index serves both.
        colours.emplace_back(columns.size());
    }
    for (const Record& row : rows) {
        std::vector<std::string> rowTexts, rowColours;
        for (const std::string& column : columns) {
            const Cell* cell = cellOf(row, column);
            rowTexts.push_back(shown(cell));
            rowColours.push_back(cell ? cell->colour() : std::string());
        }
        texts.push_back(std::move(rowTexts));
        colours.push_back(std::move(rowColours));
    }
    // Aligned on a terminal only; elsewhere the tabs separate the columns.
    std::vector<std::size_t> widths(columns.size(), 0);
    // Widths count the escaped text: an escape byte takes four characters as \x1b, so "LONG\x1b.1"
    // is 10 wide and "ID" gets 8 spaces of padding.
    if (terminal) {
        for (const auto& line : texts) {
            for (std::size_t c = 0; c < columns.size(); ++c)
                widths[c] = std::max(widths[c], line[c].size());
        }
    }
    std::string out;
    for (std::size_t l = 0; l < texts.size(); ++l) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const bool last = c + 1 == columns.size();
            std::string& text = texts[l][c];
            // Padding comes before colouring: the colour codes would add to size() and could make
            // the subtraction wrap around. The last column gets none, so lines have no trailing
            // padding.
            if (terminal && !last) text.append(widths[c] - text.size(), ' ');
            if (colour && !colours[l][c].empty()) text = colours[l][c] + text + "\033[0m";
            out += text;
            if (!last) out += terminal ? "  " : "\t";
        }
        out += "\n";
    }
    return out;
}

// Takes no column list: each record writes all its fields, including those a table leaves out. No
// rows give an empty array.
std::string tableJson(const std::vector<Record>& rows) {
    key::JsonWriter json;
    json.beginArray();
    for (const Record& row : rows) row.write(json);
    return json.endArray().str();
}

}  // namespace tools
}  // namespace velmora
