// The reader of the line-oriented legacy key format ("additional"), and the key it makes.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "key/key.h"
#include "key/key_format_handler.h"

namespace velmora {
namespace key {

// A key read from the additional key format (the line form, or the legacy form given as
// hexadecimal digits). All its properties are in the core namespace.
class AdditionalKey : public Key {
  public:
    static KeyPtr fromString(const std::string& text, const std::string& name);

    void initFromString(const std::string& text, const std::string& name);
    void init_from_text();
    // Reads the name=value lines between the start and the end marker.
    void init_from_additional(const std::string& text);
    // Reads $name=value; assignment statements.
    void init_from_php(const std::string& text);
};

class AdditionalKeyReader : public KeyFormatHandler {
  public:
    // True for the start marker anywhere, or for the legacy form's hexadecimal digits.
    bool testFormat(const std::string& text) const override;
    KeyPtr fromString(const std::string& text, const std::string& name) const override;
};

namespace details {

struct module_data {
    std::string product;
    std::string version;
};

// Modules of older releases of the product line, by the name their keys carry.
const std::map<std::string, module_data>& Tarnel8Modules();

// The legacy envelope: the decoded bytes of the hexadecimal form are the key's number text,
// "|", then an assignment text that begins with "<?php". Returns (assignment text, number text);
// bytes that do not fit raise ExKeyNotValid.
std::pair<std::string, std::string> legacyTextHook(const std::string& bytes);

// Stores one name=value pair in the core namespace, with the extra names some names map to.
void add_property_value_mapped(KeyProperties& properties, const std::string& name,
                               const std::string& valueText);
// The same without recording the property of a failure.
void add_property_value_checked(KeyProperties& properties, const std::string& name,
                                const std::string& valueText);

}  // namespace details
}  // namespace key
}  // namespace velmora
