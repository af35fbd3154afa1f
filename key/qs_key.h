// The reader of the XML key format ("quillstone") and the key it makes.
#pragma once

#include <memory>
#include <string>

#include "key/key.h"
#include "key/key_format_handler.h"

namespace velmora {
namespace xml {
class Document;
}

namespace key {

// A key read from the XML key format. Keeps the document it was read from.
class QSKey : public Key {
  public:
    static KeyPtr fromString(const std::string& text, const std::string& name);

    QSKey();
    ~QSKey() override;

    void initFromString(const std::string& text, const std::string& name);
    void init_from_xml();

    const std::string& getKeyNamespace() const { return keyNamespace; }

    std::unique_ptr<xml::Document> document;
    // The namespace URI of the document's format attribute; its elements are core properties.
    std::string keyNamespace;
};

class QSKeyReader : public KeyFormatHandler {
  public:
    // True when the text holds format="quillstone-2" or format="quillstone-3".
    bool testFormat(const std::string& text) const override;
    KeyPtr fromString(const std::string& text, const std::string& name) const override;
};

namespace impl {
// A date written as year-month-day ("2024-03-31"), or "instant" / "never".
Date parse_date(const std::string& text);
}  // namespace impl

}  // namespace key
}  // namespace velmora
