#include "tests/generators.h"

#include <XmlRpcCpp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace testing {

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
    const std::string marker = " id=" + id + "\n";
    const std::string::size_type at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no example " + id + " in " + docFile);
    const std::string::size_type start = at + marker.size();
    std::string::size_type end = text.find("```", start);
    if (end > start && text[end - 1] == '\n') --end;  // the block's own last line break
    return text.substr(start, end - start);
}

std::string generatedIndex(int active) {
    XmlRpcValue entries = XmlRpcValue::makeStruct();
    for (int i = 0; i < active; ++i) {
        XmlRpcValue entry = XmlRpcValue::makeStruct();
        entry.structSetValue("filename", XmlRpcValue::makeString("keyXX" + std::to_string(i)));
        entry.structSetValue("key_product_name", XmlRpcValue::makeString("tarnel-unix"));
        entry.structSetValue("key_update_cookie", XmlRpcValue::makeString("cookie"));
        entry.structSetValue("update_time", XmlRpcValue::makeString("never"));
        entries.structSetValue("QV" + std::to_string(100000 + i) + ".0001", entry);
    }
    XmlRpcValue index = XmlRpcValue::makeStruct();
    index.structSetValue("active", entries);
    index.structSetValue("history", XmlRpcValue::makeStruct());
    return xmlrpc_util::Serialize(index);
}

}  // namespace testing
}  // namespace velmora
