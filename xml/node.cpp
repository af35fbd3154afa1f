// An element's name, text, attributes and children, as the readers ask for them.
#include "xml/node.h"

#include <libxml/xmlstring.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <stdexcept>

#include "xml/parser_error.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace xml {

namespace {

// Answers questions about a libxml2 tree by walking its nodes directly and returning new strings
// and lists; only the cleanup methods change the tree. Node::init picks the handle class for a
// node and refuses types other than element, text and comment, a rule that the walks over children
// enforce as well. Node supplies empty answers, which the derived classes override where their
// kind of node has something to say. Trimming and decoding are free functions at the end.
std::string toString(const xmlChar* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// The value of an attribute: the text of its child nodes, where an entity reference stays the
// reference ("&name;"): entities are never substituted, in attributes as in content.
std::string attributeValue(xmlAttrPtr attr) {
    std::string value;
    // For the value x&e;y the children are the text x, a reference named e and the text y, and the
    // loop joins them back into the same string.
    for (xmlNodePtr child = attr->children; child; child = child->next) {
        if (child->type == XML_ENTITY_REF_NODE) {
            value += "&" + toString(child->name) + ";";
        } else {
            value += toString(child->content);
        }
    }
    return value;
}

// White space as iswspace knows it in the "C" locale, whatever locale the process has set.
bool isCSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// No namespace becomes an empty string. As a result it means "none", but as a lookup argument an
// empty string means "any".
std::string nsHref(xmlNsPtr ns) { return ns ? toString(ns->href) : std::string(); }

// Replaces a content node's text by its trimmed form (only when that differs).
void setTrimmedContent(xmlNodePtr node) {
    const std::string text = toString(node->content);
    const std::string trimmed = cleanup_whitespaces(text);
    // Trimming only ever removes bytes, so equal sizes mean equal texts and the node can be left
    // alone.
    if (trimmed.size() != text.size())
        xmlNodeSetContent(node, reinterpret_cast<const xmlChar*>(trimmed.c_str()));
}

// What Node::init refuses: a node of a type that no handle class serves.
void requireKnownType(xmlNodePtr node) {
    // The accepted types and the message must stay in step with the switch in Node::init.
    if (node->type != XML_ELEMENT_NODE && node->type != XML_TEXT_NODE &&
        node->type != XML_COMMENT_NODE)
        throw std::logic_error("Node::init(): unknown type " +
                               std::to_string(static_cast<int>(node->type)));
}

// Element::cleanup over the tree itself, without a handle per node: every child's type is
// checked before any is cleaned, as making their handles did.
void cleanupChildren(xmlNodePtr element) {
    // The check covers one level at a time. A node refused deeper down is met only on descending,
    // when earlier siblings may already have been trimmed or removed.
    for (xmlNodePtr child = element->children; child; child = child->next) requireKnownType(child);
    for (xmlNodePtr child = element->children; child;) {
        // The successor is read first because the child may be freed below.
        const xmlNodePtr next = child->next;
        if (child->type == XML_ELEMENT_NODE) {
            cleanupChildren(child);
        } else if (child->type == XML_TEXT_NODE && xmlIsBlankNode(child)) {
            // xmlFreeNode does not detach a node, so it must be unlinked first or its parent and
            // siblings would still point to it. Handles to the node become invalid.
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else {
            // Comments come here even when blank: they end up empty but stay in the tree.
            setTrimmedContent(child);
        }
        child = next;
    }
}

}  // namespace

Node::~Node() = default;
// These defaults let a caller ask any handle without knowing its class: a text has no children or
// name, and an element has no content of its own.
NodeList Node::getAllChildren() const { return NodeList(); }
NodeList Node::getChildrenByName(const std::string&, const std::string&) const {
    return NodeList();
}
bool Node::matchByName(const std::string&, const std::string&) const { return false; }
std::string Node::getContent() const { return std::string(); }
std::string Node::getCommentContent() const { return std::string(); }
std::string Node::getNs() const { return std::string(); }
std::string Node::getName() const { return std::string(); }
AttrList Node::getAttrByName(const std::string&, const std::string&) const { return AttrList(); }

NodePtr Node::init(xmlNodePtr node) {
    if (!node) return NodePtr();
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return boost::make_shared<Element>(node);
        case XML_TEXT_NODE:
            return boost::make_shared<Text>(node);
        case XML_COMMENT_NODE:
            return boost::make_shared<Comment>(node);
        default:
            // This is a std::logic_error and not a ParserError, so code that catches only parse
            // failures does not catch it.
            throw std::logic_error("Node::init(): unknown type " +
                                   std::to_string(static_cast<int>(node->type)));
    }
}

// Handles are made for all children first, so an unsupported node throws even when it stands after
// the wanted index.
NodePtr Node::getChild(int index) const { return get_nth(getAllChildren(), index); }

NodePtr Node::getChild(const std::string& ns, const std::string& name, int index) const {
    return get_nth(getChildrenByName(ns, name), index);
}

// The namespace is compared only when one is given; the name must match exactly, including case.
bool Structure::matchByName(const std::string& ns, const std::string& name) const {
    if (!ns.empty() && getNs() != ns) return false;
    return getName() == name;
}

std::string Structure::getNs() const { return nsHref(node_->ns); }
std::string Structure::getName() const { return toString(node_->name); }

NodeList Element::getAllChildren() const {
    NodeList children;
    for (xmlNodePtr child = node_->children; child; child = child->next)
        children.push_back(Node::init(child));
    return children;
}

NodeList Element::getChildrenByName(const std::string& ns, const std::string& name) const {
    // A handle only for the children that match: only elements can.
    for (xmlNodePtr child = node_->children; child; child = child->next) requireKnownType(child);
    // All children have passed the check by now, so an unsupported sibling is refused even if it
    // would not have matched.
    NodeList children;
    for (xmlNodePtr child = node_->children; child; child = child->next) {
        // The type test also matters for names: libxml2 calls its text nodes "text", so a search
        // for that name would otherwise match them.
        if (child->type != XML_ELEMENT_NODE || name != reinterpret_cast<const char*>(child->name))
            continue;
        if (!ns.empty() && nsHref(child->ns) != ns) continue;
        children.push_back(boost::make_shared<Element>(child));
    }
    return children;
}

void Element::cleanup() { cleanupChildren(node_); }

// Without a namespace, each attribute with this local name is returned, whatever its namespace.
// With one, the list has at most one entry.
AttrList Element::getAttrByName(const std::string& ns, const std::string& name) const {
    AttrList result;
    if (ns.empty()) {
        for (xmlAttrPtr attr = node_->properties; attr; attr = attr->next) {
            if (toString(attr->name) == name)
                result.push_back(boost::make_tuple(nsHref(attr->ns), name, attributeValue(attr)));
        }
    } else if (xmlAttrPtr attr = xmlHasNsProp(node_, reinterpret_cast<const xmlChar*>(name.c_str()),
                                              reinterpret_cast<const xmlChar*>(ns.c_str()))) {
        result.push_back(boost::make_tuple(ns, name, attributeValue(attr)));
    }
    return result;
}

AttrList Element::getAttributes() const {
    AttrList result;
    for (xmlAttrPtr attr = node_->properties; attr; attr = attr->next)
        result.push_back(
            boost::make_tuple(nsHref(attr->ns), toString(attr->name), attributeValue(attr)));
    return result;
}

std::string Content::getContent() const { return toString(node_->content); }

// Unlike cleanupChildren, this has a handle to consider: once the node is freed, the pointer is
// cleared and raw() returns null.
void Text::cleanup() {
    if (xmlIsBlankNode(node_)) {
        xmlUnlinkNode(node_);
        xmlFreeNode(node_);
        node_ = nullptr;
        return;
    }
    setTrimmedContent(node_);
}

void Comment::cleanup() { setTrimmedContent(node_); }

std::string Comment::getCommentContent() const { return getContent(); }

// Walks the whole text once, noting where the first visible character starts and the last one
// ends. It does not stop early at either end, because invalid UTF-8 must be refused wherever it
// stands.
std::string cleanup_whitespaces(const std::string& text) {
    if (text.empty()) return std::string();
    const auto* bytes = reinterpret_cast<const xmlChar*>(text.data());
    const std::size_t size = text.size();
    std::size_t first = std::string::npos;
    std::size_t last = 0;
    for (std::size_t pos = 0; pos < size;) {
        int c = bytes[pos];
        int length = 1;
        if (c >= 0x80) {  // ASCII needs no decoding
            // The length goes in as the number of bytes available, at most 4, and comes back as
            // the number the character uses. Limiting it to the rest of the text keeps a cut-off
            // character from being read past the end.
            length = static_cast<int>(std::min<std::size_t>(size - pos, 4));
            c = xmlGetUTF8Char(bytes + pos, &length);
            if (c < 0 || length <= 0)
                throw ParserError("Invalid UTF8 data: " + text.substr(pos, 3));
        }
        if (!isCSpace(c)) {
            if (first == std::string::npos) first = pos;
            // This is one past the character's final byte. For two spaces, "a b" and two spaces,
            // first is 2 and last ends at 5, so three bytes are kept.
            last = pos + static_cast<std::size_t>(length);
        }
        pos += static_cast<std::size_t>(length);
    }
    // No visible character was found, so the text is all white.
    if (first == std::string::npos) return std::string();
    return text.substr(first, last - first);
}

std::string content_from_textnodelist(const NodeList& nodes) {
    // Text split by a comment arrives as several nodes and gives an empty result, as does an empty
    // list.
    if (nodes.size() != 1) return std::string();
    const std::string text = nodes.front()->getContent();
    if (text.empty()) return std::string();
    return xmlrpc_util::decodeBase64(text);
}

NodePtr get_nth(const NodeList& nodes, int index) {
    auto it = nodes.begin();
    // A negative index skips the loop and yields the first node. The second condition stops at the
    // end of a short list, which is then refused, as an empty list is for every index.
    for (int i = 0; i < index && it != nodes.end(); ++i) ++it;
    if (it == nodes.end())
        throw std::runtime_error("get_nth(" + std::to_string(index) + "): too large index");
    return *it;
}

}  // namespace xml
}  // namespace velmora
