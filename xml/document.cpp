// Parsing with libxml2 (no network access) into the tree the key readers walk.
#include "xml/document.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <memory>

namespace velmora {
namespace xml {

namespace {

void silentGenericError(void*, const char*, ...) {}
void silentStructuredError(void*, xmlErrorPtr) {}

// libxml2 reports some errors through its global handlers even with NOERROR set; the service's
// descriptor 2 may be any file, so nothing may be written there. The handlers are per thread in
// libxml2, so they are installed before every parse.
void silenceLibxml() {
    xmlSetGenericErrorFunc(nullptr, silentGenericError);
    xmlSetStructuredErrorFunc(nullptr, silentStructuredError);
}

// Without a name dictionary: each document would get its own, and repositories keep thousands of
// small documents, for which the dictionary is the largest part.
int parseOptions(bool dropBlanks) {
    int options = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET | XML_PARSE_NODICT;
    if (dropBlanks) options |= XML_PARSE_NOBLANKS;
    return options;
}

struct ContextDeleter {
    void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};
using Context = std::unique_ptr<xmlParserCtxt, ContextDeleter>;

void check_context(const Context& context) {
    if (!context) throw ParserError("Parser Error: Cannot create context");
}

void check_parse_error(xmlDocPtr doc, const Context& context) {
    if (doc) return;
    const xmlError* error = xmlCtxtGetLastError(context.get());
    if (!error || error->code == XML_ERR_OK) throw ParserError("Parser Error: unknown error");
    throw ParserError(std::string("Parser error in ") + (error->file ? error->file : "") + ":" +
                      std::to_string(error->line) + ": " + (error->message ? error->message : ""));
}

}  // namespace

Document::Document(const parse_file_type& source, bool dropBlanks) : doc_(nullptr) {
    silenceLibxml();
    Context context(xmlCreateFileParserCtxt(source.path.c_str()));
    check_context(context);
    xmlDocPtr doc =
        xmlCtxtReadFile(context.get(), source.path.c_str(), nullptr, parseOptions(dropBlanks));
    check_parse_error(doc, context);
    doc_ = doc;
}

Document::Document(const parse_mem_type& source, bool dropBlanks) : doc_(nullptr) {
    silenceLibxml();
    // libxml2 takes the size as an int; a larger text cannot be a key document.
    if (source.size > static_cast<std::size_t>(INT_MAX))
        throw ParserError("Parser Error: Cannot create context");
    const int size = static_cast<int>(source.size);
    Context context(xmlCreateMemoryParserCtxt(source.data, size));
    check_context(context);
    xmlDocPtr doc = xmlCtxtReadMemory(context.get(), source.data, size, "memory", nullptr,
                                      parseOptions(dropBlanks));
    check_parse_error(doc, context);
    doc_ = doc;
}

Document::~Document() {
    if (doc_) xmlFreeDoc(doc_);
}

NodePtr Document::getRoot() const { return Node::init(xmlDocGetRootElement(doc_)); }

}  // namespace xml
}  // namespace velmora
