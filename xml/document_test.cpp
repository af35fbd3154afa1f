// The XML layer: parsing, refusals and the tree the readers walk.
#include "xml/document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>

#include "tests/test_util.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace xml {
namespace {

// Parses short XML texts with libxml2 through Document and checks the error messages, the tree as
// Node handles show it, and the helpers for trimming, decoding and chained lookups. Tests that
// walk a tree keep its Document in a local variable, because the handles point into that tree and
// do not own it. Document can be neither copied nor moved, so the helper here relies on C++17
// building a returned temporary directly in the caller's variable.
Document parse(const std::string& text, bool dropBlanks) {
    return Document(Document::parse_mem_type{text.data(), text.size()}, dropBlanks);
}

// Turns a refusal into its message so that a test can compare the exact text. An accepted document
// gives "no error", which equals none of the expected messages; exceptions other than ParserError
// pass through.
std::string parseError(const std::string& text) {
    try {
        parse(text, true);
    } catch (const ParserError& e) {
        return e.what();
    }
    return "no error";
}

// Elements appear as their name, nodes without a name as # and their content, so one list of
// strings checks order, kind and text together.
std::vector<std::string> names(const NodeList& nodes) {
    std::vector<std::string> result;
    for (const NodePtr& n : nodes)
        result.push_back(n->getName().empty() ? "#" + n->getContent() : n->getName());
    return result;
}

TEST(DocumentTest, EmptyElement) {
    const Document doc = parse("<a/>", true);
    const NodePtr root = doc.getRoot();
    // The cast proves that Node::init chose Element. The empty content checked below is Node's
    // default answer, which Element does not override.
    ASSERT_TRUE(dynamic_cast<Element*>(root.get()));
    EXPECT_EQ("a", root->getName());
    EXPECT_EQ("", root->getNs());
    EXPECT_EQ("", root->getContent());
    EXPECT_TRUE(root->getAllChildren().empty());
}

TEST(DocumentTest, ParseErrorsNameTheSourceAndLine) {
    EXPECT_EQ("Parser error in memory:3: Premature end of data in tag a line 1\n",
              parseError("<a>\n<b>\n</a>"));
    // Again the last error counts: the message is about the end tag of b meeting a, not about the
    // earlier mismatch.
    EXPECT_EQ("Parser error in memory:2: Opening and ending tag mismatch: a line 1 and b\n",
              parseError("<a><b>\n</a></b>"));
    // An empty text fails one step earlier, when the context is created, so there is no source
    // name or line to report.
    EXPECT_EQ("Parser Error: Cannot create context", parseError(""));
    // Parsed as a caller that only knows key errors sees it.
    EXPECT_THROW(parse("<a>", true), key::ExKeyNotValid);
}

TEST(DocumentTest, FilesParseAndMissingFilesHaveNoContext) {
    const testing::TempDir dir;
    testing::writeText(dir / "k.xml", "<key>\n<x>\n</key>");
    try {
        Document doc(Document::parse_file_type{(dir / "k.xml").string()}, true);
        // Reached only if the constructor did not throw; ADD_FAILURE records the failure and lets
        // the rest of the test run.
        ADD_FAILURE();
    } catch (const ParserError& e) {
        EXPECT_EQ("Parser error in " + (dir / "k.xml").string() +
                      ":3: Premature end of data in tag key line 1\n",
                  e.what());
    }
    testing::writeText(dir / "ok.xml", "<key><x>1</x></key>");
    Document ok(Document::parse_file_type{(dir / "ok.xml").string()}, true);
    EXPECT_EQ("key", ok.getRoot()->getName());
    try {
        // A missing file already fails at context creation, so the message does not contain the
        // path.
        Document missing(Document::parse_file_type{(dir / "none.xml").string()}, true);
        ADD_FAILURE();
    } catch (const ParserError& e) {
        EXPECT_EQ(std::string("Parser Error: Cannot create context"), e.what());
    }
}

TEST(DocumentTest, BlankNodesWithAndWithoutDropBlanks) {
    const std::string text = "<r>\n  <a/>\n  <!--  note  -->\n  <b> x </b>\n</r>";
    // Dropping blanks removes only nodes that are white throughout; the spaces inside the comment
    // stay until cleanup() trims them.
    const Document dropped = parse(text, true);
    EXPECT_EQ((std::vector<std::string>{"a", "#  note  ", "b"}),
              names(dropped.getRoot()->getAllChildren()));

    const Document kept = parse(text, false);
    const NodePtr root = kept.getRoot();
    // Seven nodes: a, the comment and b, plus the four white runs before, between and after them.
    EXPECT_EQ(7u, root->getAllChildren().size());
    root->cleanup();
    EXPECT_EQ((std::vector<std::string>{"a", "#note", "b"}), names(root->getAllChildren()));
    // The text inside b is trimmed too, since cleanup() descends through all levels below the
    // root.
    EXPECT_EQ("x", root->getChild("", "b", 0)->getChild(0)->getContent());
    root->cleanup();  // a second run changes nothing more
    EXPECT_EQ((std::vector<std::string>{"a", "#note", "b"}), names(root->getAllChildren()));
}

TEST(DocumentTest, BlankCommentStaysWithEmptyText) {
    const Document doc = parse("<r><!--   --><a/></r>", true);
    // This handle is a temporary, but cleanup() changes the tree itself, so the new handle on the
    // next line sees the result.
    doc.getRoot()->cleanup();
    const NodePtr comment = doc.getRoot()->getChild(0);
    ASSERT_TRUE(dynamic_cast<Comment*>(comment.get()));
    // A blank text node would have been removed; a comment keeps its place and only its text
    // shrinks to nothing.
    EXPECT_EQ("", comment->getCommentContent());
}

TEST(DocumentTest, CleanupWhitespaces) {
    // The no-break space literals are split because a hex escape takes every hex digit that
    // follows it, and the letter a is one.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"   ", ""},
        {"", ""},
        {"\t\r\n\v\fa\n\n b\t", "a\n\n b"},
        {"\xc2\xa0"
         "a\xc2\xa0",
         "\xc2\xa0"
         "a\xc2\xa0"},  // no-break space is not white
        {" \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, cleanup_whitespaces(c.first)) << c.first;
}

TEST(DocumentTest, CleanupWhitespacesRejectsInvalidUtf8Anywhere) {
    // The message quotes at most three bytes from the first bad one: in the first case that is
    // offset 2, so the final FC is left out. In the second case the bad byte follows white space,
    // so checking must not stop at the last visible character.
    const std::pair<std::string, std::string> cases[] = {
        {"ab\xff\xfe\xfd\xfc", "Invalid UTF8 data: \xff\xfe\xfd"},
        {"a  \xc3", "Invalid UTF8 data: \xc3"},
        {"\x80x", "Invalid UTF8 data: \x80x"},
    };
    for (const auto& c : cases) {
        try {
            cleanup_whitespaces(c.first);
            ADD_FAILURE() << c.first;
        } catch (const ParserError& e) {
            EXPECT_EQ(c.second, e.what());
        }
    }
}

TEST(DocumentTest, NamespaceAwareLookups) {
    const Document doc = parse(
        "<r xmlns='urn:d' xmlns:p='urn:p' p:format='q' format='plain' p:other='o'>"
        "<x>1</x><y/><x>2</x><p:x>3</p:x></r>",
        true);
    const NodePtr root = doc.getRoot();
    EXPECT_EQ("urn:d", root->getNs());
    // An empty namespace matches any: the two x elements of urn:d and the one of urn:p.
    EXPECT_EQ(3u, root->getChildrenByName("", "x").size());
    EXPECT_EQ(2u, root->getChildrenByName("urn:d", "x").size());
    EXPECT_EQ(1u, root->getChildrenByName("urn:p", "x").size());
    EXPECT_TRUE(root->getChildrenByName("urn:other", "x").empty());
    EXPECT_TRUE(root->getChildrenByName("", "X").empty());
    // Index 1 counts among the matches only, so the y between the two x elements plays no part.
    EXPECT_EQ("2", root->getChild("urn:d", "x", 1)->getChild(0)->getContent());

    // One local name can occur once per namespace, so two entries come back, in document order.
    const AttrList any = root->getAttrByName("", "format");
    ASSERT_EQ(2u, any.size());
    EXPECT_EQ("urn:p", any.front().get<0>());
    EXPECT_EQ("q", any.front().get<2>());
    EXPECT_EQ("", any.back().get<0>());  // unprefixed: no namespace, default or not
    EXPECT_EQ("plain", any.back().get<2>());
    const AttrList one = root->getAttrByName("urn:p", "format");
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ("q", one.front().get<2>());
    // A default namespace applies to elements but not to unprefixed attributes, so urn:d finds
    // nothing here.
    EXPECT_TRUE(root->getAttrByName("urn:d", "format").empty());

    const auto* element = dynamic_cast<Element*>(root.get());
    ASSERT_TRUE(element);
    const AttrList all = element->getAttributes();
    // The two xmlns declarations are not among the three: libxml2 keeps them apart from the
    // attributes.
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("other", all.back().get<1>());
}

TEST(DocumentTest, GetNth) {
    const Document doc = parse("<r><a/><b/></r>", true);
    const NodePtr root = doc.getRoot();
    EXPECT_EQ("a", root->getChild(-3)->getName());
    EXPECT_EQ("b", root->getChild(1)->getName());
    try {
        root->getChild(2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("get_nth(2): too large index"), e.what());
    }
    try {
        // The first child exists but has no children, so even index 0 is too large.
        root->getChild(0)->getChild(0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("get_nth(0): too large index"), e.what());
    }
}

TEST(DocumentTest, UnsupportedNodeTypes) {
    // The numbers are libxml2's node types: 4 is a CDATA section, 7 a processing instruction and 5
    // an entity reference, which stays a node because entities are not substituted.
    const std::pair<std::string, std::string> cases[] = {
        {"<r><a><![CDATA[x]]></a></r>", "Node::init(): unknown type 4"},
        {"<r><a><?pi x?></a></r>", "Node::init(): unknown type 7"},
        {"<!DOCTYPE r [<!ENTITY e 'boom'>]><r><a>&e;</a></r>", "Node::init(): unknown type 5"},
    };
    for (const auto& c : cases) {
        const Document doc = parse(c.first, true);
        try {
            // The refused node is inside a, not directly under the root, so cleanup() has to
            // descend to meet it.
            doc.getRoot()->cleanup();
            ADD_FAILURE() << c.first;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(c.second, e.what());
        }
    }
    const Document doc = parse("<r><a><![CDATA[x]]></a></r>", true);
    // getChild(0) succeeds because the root's only child is an element; it is the handle for the
    // CDATA node inside it that cannot be made.
    EXPECT_THROW(doc.getRoot()->getChild(0)->getAllChildren(), std::logic_error);
}

TEST(DocumentTest, ContentFromTextNodeList) {
    const Document doc = parse("<r><a>aGVsbG8=</a><b>aGVs<!--x-->bG8=</b><c/><d></d></r>", true);
    const NodePtr root = doc.getRoot();
    EXPECT_EQ("hello", content_from_textnodelist(root->getChild(0)->getAllChildren()));
    // The comment splits the text into two, making three nodes, and the pieces are not joined:
    // more than one node gives an empty result.
    EXPECT_EQ("", content_from_textnodelist(root->getChild(1)->getAllChildren()));
    EXPECT_EQ("", content_from_textnodelist(root->getChild(2)->getAllChildren()));
    EXPECT_EQ("", content_from_textnodelist(NodeList()));
}

TEST(DocumentTest, ApplyChainsLookups) {
    const Document doc = parse("<r><d><k>1</k><k>2</k></d><x/><d><k>3</k></d></r>", true);
    const NodeList roots{doc.getRoot()};
    using namespace boost::placeholders;
    const auto byName = [](const std::string& name) {
        return boost::bind(&Node::getChildrenByName, _1, std::string(), name);
    };
    // Evaluated from left to right: the root gives two d elements, which give two k elements and
    // one, joined in document order.
    const NodeList ks = roots * byName("d") * byName("k");
    std::vector<std::string> texts;
    for (const NodePtr& k : ks) texts.push_back(k->getChild(0)->getContent());
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), texts);
    EXPECT_EQ(3u, apply(roots, boost::bind(&Node::getAllChildren, _1)).size());
    EXPECT_TRUE((NodeList() * byName("d")).empty());
}

// External entities and DTDs are never loaded and nothing is substituted.
TEST(DocumentTest, HostileDocumentsDoNotReachOutside) {
    const testing::TempDir dir;
    testing::writeText(dir / "secret", "SECRET");
    const std::string text =
        "<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + (dir / "secret").string() + "'>]><r>&x;</r>";
    const Document doc = parse(text, true);
    // The raw pointer is needed because Node::init throws for an entity reference, so no handle
    // can be had for this child.
    const xmlNodePtr child = doc.getRoot()->raw()->children;
    ASSERT_TRUE(child);
    EXPECT_EQ(XML_ENTITY_REF_NODE, child->type);
    // libxml2 returns a new string here, which the caller must release with xmlFree.
    xmlChar* content = xmlNodeGetContent(doc.getRoot()->raw());
    EXPECT_EQ(std::string::npos, std::string(reinterpret_cast<char*>(content)).find("SECRET"));
    xmlFree(content);
}

TEST(DocumentTest, EntitiesInAttributesAreNotSubstitutedEither) {
    const Document doc = parse("<!DOCTYPE r [<!ENTITY e 'SUBST'>]><r a='x&e;y' b='&e;'/>", true);
    // Only Element has getAttributes, hence the cast. The temporary handle may go away after this
    // statement because the list holds its own strings.
    const AttrList attributes = static_cast<const Element*>(doc.getRoot().get())->getAttributes();
    ASSERT_EQ(2u, attributes.size());
    // Three child nodes make up this value: the text x, the reference to e and the text y.
    EXPECT_EQ("x&e;y", attributes.front().get<2>());
    EXPECT_EQ("&e;", attributes.back().get<2>());
}

// libxml2 must never print: the service's descriptor 2 may be any file.
TEST(DocumentTest, ParserWritesNothingToStandardError) {
    testing::TempDir dir;
    testing::Child child([&] {
        // Descriptor 2 is pointed at this file before the first parse, so whatever the parser
        // wrote there would be found when the file is read back below.
        const int fd = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        // An unclosed element, an undefined entity, a repeated attribute and an unknown encoding
        // each reach a different kind of libxml2 error.
        for (const char* text : {"<a>", "<a>&undefined;</a>", "<a xmlns:p='x' p:b='1' p:b='2'/>",
                                 "<?xml version='1.0' encoding='bogus'?><a/>"}) {
            try {
                // Only the output matters here, so a text may be refused or accepted.
                parse(text, true);
            } catch (const ParserError&) {
            }
        }
        return 0;
    });
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ("", testing::readText(dir / "stderr"));
}

}  // namespace
}  // namespace xml
}  // namespace velmora
