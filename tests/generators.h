// Key documents and indexes generated from their fields, for tests and benchmarks.
#pragma once

#include <string>

namespace velmora {
namespace testing {

// The fields of a generated XML key document (no namespaces, format "quillstone-3").
struct XmlKeySpec {
    std::string number = "TNL.00000001";
    std::string version = "0001";
    std::string product = "tarnel-unix";
    std::string updateDate = "never";
    std::string updateTicket = "ticket";
    std::string managedBy = "";
    bool multiple = false;
    std::string keyType = "standard";
    // Elements placed after the core properties, as written.
    std::string extra;
};

std::string xmlKeyText(const XmlKeySpec& fields);

// A key fields with the given number and product.
XmlKeySpec keySpec(const std::string& number, const std::string& product = "tarnel-unix",
                   bool multiple = false);

// A key section of a documentation file: the fenced block marked "id=NAME".
std::string docExample(const std::string& docFile, const std::string& id);

// The XML-RPC text of an index with `active` entries and `history` items in the shape the
// repository writes (real date-times included).
std::string generatedIndex(int active, int history = 100);

}  // namespace testing
}  // namespace velmora
