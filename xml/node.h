// One element of a parsed XML document, with its attributes and children.
#pragma once

#include <libxml/tree.h>

#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>
#include <functional>
#include <list>
#include <string>

namespace velmora {
namespace xml {

class Node;
using NodePtr = boost::shared_ptr<Node>;
using NodeList = std::list<NodePtr>;
// (namespace URI, local name, value) of one attribute.
using AttrList = std::list<boost::tuple<std::string, std::string, std::string>>;

// A handle to one node of a parsed tree. It does not own the node: it is valid only while the
// Document that owns the tree lives. Namespaces are matched by URI; prefixes play no part.
class Node {
  public:
    virtual ~Node();
    virtual NodeList getAllChildren() const;
    virtual NodeList getChildrenByName(const std::string& ns, const std::string& name) const;
    virtual bool matchByName(const std::string& ns, const std::string& name) const;
    virtual void cleanup() = 0;
    virtual std::string getContent() const;
    virtual std::string getCommentContent() const;
    virtual std::string getNs() const;
    virtual std::string getName() const;
    virtual AttrList getAttrByName(const std::string& ns, const std::string& name) const;

    // The handle of the right class for a libxml2 node; empty for a null pointer.
    static NodePtr init(xmlNodePtr node);

    // The child at `index` (0 and below: the first) of all children / of the named children.
    NodePtr getChild(int index) const;
    NodePtr getChild(const std::string& ns, const std::string& name, int index) const;

    xmlNodePtr raw() const { return node_; }

  protected:
    explicit Node(xmlNodePtr node) : node_(node) {}
    xmlNodePtr node_;
};

class Structure : public Node {
  public:
    bool matchByName(const std::string& ns, const std::string& name) const override;
    std::string getNs() const override;
    std::string getName() const override;

  protected:
    using Node::Node;
};

class Element : public Structure {
  public:
    explicit Element(xmlNodePtr node) : Structure(node) {}
    NodeList getAllChildren() const override;
    NodeList getChildrenByName(const std::string& ns, const std::string& name) const override;
    void cleanup() override;
    AttrList getAttrByName(const std::string& ns, const std::string& name) const override;
    AttrList getAttributes() const;
};

class Content : public Node {
  public:
    std::string getContent() const override;

  protected:
    using Node::Node;
};

class Text : public Content {
  public:
    explicit Text(xmlNodePtr node) : Content(node) {}
    // Removes a blank text node from the tree (the handle is unusable afterwards); trims others.
    void cleanup() override;
};

class Comment : public Content {
  public:
    explicit Comment(xmlNodePtr node) : Content(node) {}
    void cleanup() override;
    std::string getCommentContent() const override;
};

// The text without leading and trailing white space ("C" locale); ParserError on invalid UTF-8.
std::string cleanup_whitespaces(const std::string& text);

// The Base64-decoded text of a list holding exactly one node with text; otherwise empty.
std::string content_from_textnodelist(const NodeList& nodes);

// The node at `index` of a list (0 and below: the first).
NodePtr get_nth(const NodeList& nodes, int index);

// The concatenated results of `f` over every node of the list, in order.
template <typename List, typename F>
List apply(const List& nodes, F f) {
    List result;
    for (const auto& node : nodes) {
        const List part = f(node);
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

template <typename T, typename F>
std::list<T> operator*(const std::list<T>& nodes, F f) {
    return apply(nodes, f);
}

}  // namespace xml
}  // namespace velmora
