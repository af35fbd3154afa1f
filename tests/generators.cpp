// Key documents and indexes generated from their fields.
#include "tests/generators.h"

#include <XmlRpcCpp.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "xmlrpc/index_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace testing {

// Builds test input as text: XML key documents by joining strings, an example block cut out of a
// documentation file, and an index assembled as a value tree and then serialized. Field values go
// into the XML as they stand, so a value holding markup characters has to arrive already escaped.
// The functions share no state and can be called in any order; a spec from keySpec can be changed
// further before xmlKeyText turns it into text.
std::string xmlKeyText(const XmlKeySpec& fields) {
    return "<key format=\"quillstone-3\">\n"
           "  <product type=\"string\">" +
           fields.product +
           "</product>\n"
           "  <key-number type=\"string\">" +
           fields.number +
           "</key-number>\n"
           "  <key-version type=\"string\">" +
           fields.version +
           "</key-version>\n"
           "  <update-date type=\"date\">" +
           fields.updateDate +
           "</update-date>\n"
           "  <update-ticket type=\"string\">" +
           fields.updateTicket +
           "</update-ticket>\n"
           "  <managed-by type=\"string\">" +
           fields.managedBy +
           "</managed-by>\n"
           "  <multiple type=\"boolean\">" +
           (fields.multiple ? "true" : "false") + "</multiple>\n" + fields.extra +
           "  <description><keytype>" + fields.keyType +
           "</keytype></description>\n"
           "</key>\n";
}

// Fields that are not parameters keep the defaults of XmlKeySpec, for example version "0001" and
// key type "standard".
XmlKeySpec keySpec(const std::string& number, const std::string& product, bool multiple) {
    XmlKeySpec fields;
    fields.number = number;
    fields.product = product;
    fields.multiple = multiple;
    return fields;
}

std::string docExample(const std::string& docFile, const std::string& id) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + docFile);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // The leading space and the line break make the id match as a whole: " id=key\n" is not found
    // in a line ending in " id=key2".
    const std::string marker = " id=" + id + "\n";
    const std::string::size_type at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no example " + id + " in " + docFile);
    const std::string::size_type start = at + marker.size();
    std::string::size_type end = text.find("```", start);
    // In an empty block the fence follows the marker at once, so end equals start. Without the
    // first test the marker's own line break would be dropped, and the length passed to substr
    // would wrap around.
    if (end > start && text[end - 1] == '\n') --end;  // the block's own last line break
    return text.substr(start, end - start);
}

std::string generatedIndex(int active, int history) {
    // As the library writes it: a real date-time per key (spread over a year), and history
    // items with their backups named.
    const boost::posix_time::ptime start(boost::gregorian::date(2027, 1, 1));
    using xmlrpc_util::IndexValue;
    IndexValue entries = IndexValue::makeStruct();
    for (int i = 0; i < active; ++i) {
        IndexValue entry = IndexValue::makeStruct();
        entry.set("filename", IndexValue::makeString("keyXX" + std::to_string(i)));
        entry.set("key_product_name", IndexValue::makeString("tarnel-unix"));
        // Entries lie 7919 seconds apart, and the modulo of 365 days in seconds keeps them within
        // 2027. Entry 1 gets 02:11:59 on 1 January; entry 3983 is the first to wrap, to second
        // 5377 of the year.
        entry.set("update_time",
                  IndexValue::makeTime(start + boost::posix_time::seconds((i * 7919L) % 31536000)));
        // Active numbers count up from 100000 and history numbers from 900000, so the two ranges
        // stay apart for up to 800000 active entries.
        entries.set("QV" + std::to_string(100000 + i) + ".0001", std::move(entry));
    }
    IndexValue items = IndexValue::makeArray();
    for (int i = 0; i < history; ++i) {
        IndexValue item = IndexValue::makeStruct();
        item.set("key_number", IndexValue::makeString("QV" + std::to_string(900000 + i) + ".0001"));
        item.set("key_product_name", IndexValue::makeString("tarnel-unix"));
        item.set("key_server_url", IndexValue::makeString("https://keys.tarnel.example/xmlrpc"));
        // Item 0 is removed one day before the start, on 31 December 2026, and later items a day
        // earlier still, so history runs from newest to oldest and lies before the active update
        // times.
        item.set("remove_time",
                 IndexValue::makeTime(start - boost::posix_time::hours(24 * (i + 1))));
        item.set("key_update_cookie", IndexValue::makeString("ticket-" + std::to_string(i)));
        item.set("filename", IndexValue::makeString("backupXX" + std::to_string(i)));
        items.append(std::move(item));
    }
    IndexValue index = IndexValue::makeStruct();
    index.set("active", std::move(entries));
    index.set("history", std::move(items));
    return xmlrpc_util::serializeIndex(index);
}

}  // namespace testing
}  // namespace velmora
