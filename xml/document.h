// The XML document layer over libxml2: a parsed document and the tree the key reader walks.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <string>

#include "xml/node.h"
#include "xml/parser_error.h"

namespace velmora {
namespace xml {

// Owns one parsed libxml2 document. Key documents are untrusted: entities are never substituted,
// no DTD is loaded, nothing is fetched from the network, and libxml2 never prints.
class Document {
  public:
    struct parse_file_type {
        std::string path;
    };
    struct parse_mem_type {
        const char* data;
        std::size_t size;
    };

    Document(const parse_file_type& source, bool dropBlanks);
    Document(const parse_mem_type& source, bool dropBlanks);
    ~Document();

    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The root element's handle.
    NodePtr getRoot() const;

  private:
    xmlDocPtr doc_;
};

}  // namespace xml
}  // namespace velmora
