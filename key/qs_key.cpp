// The XML format's elements read into properties, and the text, integer, boolean and date rules
// of its values.
#include "key/qs_key.h"

#include <XmlRpcCpp.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <locale>
#include <sstream>

#include "key/property_failure.h"
#include "key/property_value.h"
#include "xml/document.h"

namespace velmora {
namespace key {

namespace {

const char* const kFormats[] = {"quillstone-2", "quillstone-3"};

bool isText(const xml::NodePtr& node) { return node->raw()->type == XML_TEXT_NODE; }

bool isKnownFormat(const std::string& value) {
    return value == kFormats[0] || value == kFormats[1];
}

// The text of an element that holds nothing or a single text node.
std::string content_from_element(const xml::NodePtr& element) {
    const xml::NodeList children = element->getAllChildren();
    if (children.empty()) return std::string();
    if (children.size() == 1 && isText(children.front())) return children.front()->getContent();
    throw ExKeyNotValid("Bad description element " + element->getName());
}

// The children named `name` in `ns` of every node of `parents`.
xml::NodeList childrenOf(const xml::NodeList& parents, const std::string& ns,
                         const std::string& name) {
    return xml::apply(parents,
                      [&](const xml::NodePtr& node) { return node->getChildrenByName(ns, name); });
}

std::vector<std::pair<std::int32_t, std::string>> desc_properties_from_xml(
    const std::string& keyNamespace, const xml::NodePtr& root) {
    std::vector<std::pair<std::int32_t, std::string>> result;
    const xml::NodeList descriptions = root->getChildrenByName(keyNamespace, "description");
    for (const xml::NodePtr& property : childrenOf(descriptions, keyNamespace, "property")) {
        const xml::AttrList values = property->getAttrByName(keyNamespace, "value");
        if (values.size() != 1) throw ExKeyNotValid("Bad property/value");
        const std::string text = content_from_element(property);
        const std::string& value = values.front().get<2>();
        std::int32_t number;
        try {
            number = boost::lexical_cast<std::int32_t>(value);
        } catch (const boost::bad_lexical_cast&) {
            throw ExKeyNotValid("Property value is not a number: " + value);
        }
        result.emplace_back(number, text);
    }
    return result;
}

}  // namespace

namespace details {

// Reads one child of the root as a property. Raises ExBadProperty for an element that is not a
// usable property; the caller drops it.
void add_property_node(const std::string& keyNamespace, KeyProperties& properties,
                       xml::NodeList::const_iterator child, bool isFirst) {
    if ((*child)->raw()->type != XML_ELEMENT_NODE) return;
    const auto* element = static_cast<const xml::Element*>(child->get());
    std::string type, encoding;
    for (const auto& attr : element->getAttributes()) {
        const std::string& ns = attr.get<0>();
        const std::string& name = attr.get<1>();
        const std::string& value = attr.get<2>();
        const bool badHidden = name == "hidden" && value != "true" && value != "false";
        const bool known = name == "hidden" || name == "type" || name == "encoding";
        if (ns != keyNamespace || badHidden || !known)
            throw ExBadProperty("Bad attribute: " + ns + "@" + name + "=\"" + value + "\"");
        if (name == "type") type = value;
        if (name == "encoding") encoding = value;
    }

    // An element of no known type gives no property whatever its content, so its content is
    // not looked at (the description and versions elements are such).
    if (type != "integer" && type != "string" && type != "binary" && type != "boolean" &&
        type != "date")
        return;

    const xml::NodeList children = element->getAllChildren();
    std::string content;
    if (type == "binary") {
        if (encoding != "base64") throw ExBadProperty("binary must be base64-encoded");
        try {
            content = xml::content_from_textnodelist(children);
        } catch (const XmlRpcFault&) {
            throw ExKeyNotValid("Key data is not valid: " + element->getName() +
                                " is not valid Base64");
        }
    } else if (children.size() == 1) {
        if (!isText(children.front())) throw ExBadProperty("child node is not a text");
        content = children.front()->getContent();
    } else if (children.size() > 1) {
        throw ExBadProperty("multiple child properties");
    }

    KeyProperty::Value value;
    try {
        if (type == "integer") {
            value = parse_integer(content);
        } else if (type == "string" || type == "binary") {
            value = content;
        } else if (type == "boolean") {
            if (content != "true" && content != "false")
                throw ExBadProperty("Bad boolean value \"" + content + "\"");
            value = content == "true";
        } else {
            value = impl::parse_date(content);
        }
    } catch (...) {
        setPropertyFailure(element->getName(), type == "binary" ? std::string() : content);
        throw;
    }

    const std::string comment = isFirst ? std::string() : (*std::prev(child))->getCommentContent();
    std::string ns = element->getNs();
    if (ns == keyNamespace) ns = core_namespace_uri;
    properties.push_back(KeyProperty(ns, element->getName(), comment, value));
}

}  // namespace details

namespace impl {

namespace {

// Building the date parser is far costlier than using it, so it is built once; the locale is
// never changed afterwards. Only "instant" and "never" are special: the parser's other special
// texts are made ones that no XML text can hold.
const std::locale& dateLocale() {
    static const std::locale locale = [] {
        boost::date_time::special_values_parser<Date, char> specials("\x01", "instant", "never",
                                                                     "\x02", "\x03");
        auto* facet = new boost::gregorian::date_input_facet("%Y-%m-%d");
        facet->special_values_parser(specials);
        return std::locale(std::locale::classic(), facet);
    }();
    return locale;
}

}  // namespace

// The digits of text[from, from + count), or -1.
int digitsAt(const std::string& text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

Date parse_date(const std::string& text) {
    if (text == "instant") return INSTANT;
    if (text == "never") return NEVER;
    // The usual shape, YYYY-MM-DD, is read directly; the date type checks the parts exactly as
    // the parser would. Anything else goes to the parser.
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
        const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2),
                  day = digitsAt(text, 8, 2);
        if (year >= 0 && month >= 0 && day >= 0) {
            // Checked in the order the parser meets them: year, month, day, then the whole.
            const boost::gregorian::greg_year y(static_cast<unsigned short>(year));
            const boost::gregorian::greg_month m(static_cast<unsigned short>(month));
            const boost::gregorian::greg_day d(static_cast<unsigned short>(day));
            return Date(y, m, d);
        }
    }
    std::istringstream in(text);
    in.imbue(dateLocale());
    in.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    Date date;
    try {
        in >> date;
    } catch (const std::ios_base::failure&) {
        // The stream's own text ("basic_ios::clear") says nothing of what was wrong.
        throw ExKeyNotValid("Date is not valid: \"" + text + "\"");
    }
    return date;
}

}  // namespace impl

QSKey::QSKey() = default;
QSKey::~QSKey() = default;

KeyPtr QSKey::fromString(const std::string& text, const std::string& name) {
    boost::shared_ptr<QSKey> key(new QSKey);
    key->initFromString(text, name);
    return key;
}

void QSKey::initFromString(const std::string& text, const std::string& name) {
    source = text;
    document.reset(
        new xml::Document(xml::Document::parse_mem_type{text.data(), text.size()}, true));
    const xml::NodePtr root = document->getRoot();
    root->cleanup();
    bool matched = false;
    for (const auto& attr : root->getAttrByName("", "format")) {
        if (isKnownFormat(attr.get<2>())) {
            keyNamespace = attr.get<0>();
            matched = true;
        }
    }
    if (!matched && !details::ignore_errors) throw ExKeyNotValid("not an QuillStone v2 key");
    init_from_xml();
    fileName = name;
}

void QSKey::init_from_xml() {
    const xml::NodePtr root = document->getRoot();
    const xml::NodeList children = root->getAllChildren();
    properties.clear();
    for (auto it = children.begin(); it != children.end(); ++it) {
        try {
            details::add_property_node(keyNamespace, properties, it, it == children.begin());
        } catch (const details::ExBadProperty&) {
            // Not a usable property: the element is left out, and the reading goes on.
            details::setPropertyFailure(std::string(), std::string());
        }
    }

    const std::string core = core_namespace_uri;
    product = findProperty(core, "product").get<std::string>();
    number = findProperty(core, "key-number").get<std::string>();
    version = findProperty(core, "key-version").get<std::string>();
    updateDate = findProperty(core, "update-date").get<Date>();
    updateTicket = findProperty(core, kUpdateTicketProperty).get<std::string>();
    managedBy = findProperty(core, "managed-by").get<std::string>();
    multiple = findProperty(core, "multiple").get<bool>();

    const xml::NodeList descriptions = root->getChildrenByName(keyNamespace, "description");
    const xml::NodeList keyTypes = childrenOf(descriptions, keyNamespace, "keytype");
    if (keyTypes.size() != 1) throw ExKeyNotValid("No description/keytype node");
    keyType = content_from_element(keyTypes.front());

    features.clear();
    for (const xml::NodePtr& feature : childrenOf(descriptions, keyNamespace, "feature"))
        features.push_back(content_from_element(feature));

    descProperties = desc_properties_from_xml(keyNamespace, root);

    versions.clear();
    for (const xml::NodePtr& range : root->getChildrenByName(keyNamespace, "versions")) {
        const xml::NodeList to = range->getChildrenByName("", "to");
        const xml::NodeList from = range->getChildrenByName("", "from");
        // Both ends are required: a range without one cannot be applied.
        if (to.empty() || from.empty())
            throw ExKeyNotValid("Bad versions element: \"from\" and \"to\" are required");
        // Read in this order, "to" first: which of two bad ends is reported must not depend on
        // the compiler's order of evaluating arguments.
        std::string last = content_from_element(to.front());
        std::string first = content_from_element(from.front());
        versions.emplace_back(std::move(first), std::move(last));
    }

    tarnelFamily =
        product == "tarnel-win" || product == "tarnel-unix" || product == "tarnel-unified";
}

bool QSKeyReader::testFormat(const std::string& text) const {
    for (const char* format : kFormats) {
        if (text.find(std::string("format=\"") + format + "\"") != std::string::npos) return true;
    }
    return false;
}

KeyPtr QSKeyReader::fromString(const std::string& text, const std::string& name) const {
    return QSKey::fromString(text, name);
}

}  // namespace key
}  // namespace velmora
