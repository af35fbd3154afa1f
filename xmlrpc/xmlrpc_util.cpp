// Conversions over xmlrpc-c: text to values and back, date-times and Base64.
#include "xmlrpc/xmlrpc_util.h"

#include <libxml/xmlreader.h>
#include <xmlrpc-c/util.h>

#include <algorithm>
#include <boost/date_time/gregorian/parsers.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/time_parsing.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "key/dates.h"
#include "key/utf8.h"
#include "xmlrpc/index_value.h"

namespace velmora {
namespace xmlrpc_util {

namespace {

// Owns one xmlrpc-c memory block.
class XmlRpcMemBlock {
  public:
    explicit XmlRpcMemBlock(xmlrpc_mem_block* block) : block_(block) {}
    ~XmlRpcMemBlock() {
        if (block_) xmlrpc_mem_block_free(block_);
    }
    XmlRpcMemBlock(const XmlRpcMemBlock&) = delete;
    XmlRpcMemBlock& operator=(const XmlRpcMemBlock&) = delete;

    xmlrpc_mem_block* get() const { return block_; }
    std::string str() const {
        return std::string(static_cast<const char*>(xmlrpc_mem_block_contents(block_)),
                           xmlrpc_mem_block_size(block_));
    }

  private:
    xmlrpc_mem_block* block_;
};

XmlRpcMemBlock newBlock() {
    XmlRpcEnv env;
    xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
    env.throwIfFaultOccurred();
    return XmlRpcMemBlock(block);
}

void raiseTextSizeLimit() {
    static std::once_flag once;
    std::call_once(once, [] { xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, kMaxTextSize); });
}

// Keeps the reader's first error message. It is the reader's structured handler: libxml2 gives a
// process-wide structured handler (the key readers set one) precedence over a reader's plain
// one, which then never heard of the error.
void keepReaderError(void* first, xmlErrorPtr error) {
    std::string& kept = *static_cast<std::string*>(first);
    if (kept.empty() && error && error->message) {
        kept = error->message;
        while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ')) kept.pop_back();
    }
}

// The element names xmlrpc-c reads as integers, with and without its extension prefix.
bool isIntegerElement(const std::string& name) {
    static const char* const names[] = {"int", "i4", "i1", "i2", "i8", "ex:i1", "ex:i2", "ex:i8"};
    for (const char* integer : names) {
        if (name == integer) return true;
    }
    return false;
}

bool isIntegerText(const std::string& text) {
    std::string::size_type i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return false;
    if (text[i] == '+' || text[i] == '-') ++i;
    if (i == text.size()) return false;
    return text.find_first_not_of("0123456789", i) == std::string::npos;
}

// Whether the text of an integer element (isIntegerText) lies within 64 bits: xmlrpc-c crashes
// formatting its fault for a 64-bit integer beyond them.
bool fitsInt64(const std::string& text) {
    std::string::size_type i = text.find_first_not_of(" \t\r\n");
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    i = std::min(text.find_first_not_of('0', i), text.size());
    const std::string digits = text.substr(i);
    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

bool is64BitElement(const std::string& name) { return name == "i8" || name == "ex:i8"; }

// Blanks around an optional sign, digits with at most one decimal point (at least one digit),
// and an optional exponent: a number, never "inf" or "nan", whose value is finite.
bool isFiniteDecimal(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const std::string number = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
    std::size_t i = number[0] == '+' || number[0] == '-' ? 1 : 0;
    std::size_t digits = 0;
    bool point = false;
    for (; i < number.size(); ++i) {
        if (number[i] >= '0' && number[i] <= '9') {
            ++digits;
        } else if (number[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
        if (i == start) return false;
    }
    return i == number.size() && std::isfinite(std::strtod(number.c_str(), nullptr));
}

// The counts and the number being read as checkShape walks a text: one step per node.
class ShapeCheck {
  public:
    void element(const std::string& name, int depth, bool empty) {
        // Any element nesting, not only values: libxml2's reader gives up at 256 levels,
        // and what it gives up on would still reach xmlrpc-c.
        if (depth > kMaxElementDepth)
            throw XmlRpcFault(-509, "Elements are nested deeper than " +
                                        std::to_string(kMaxElementDepth) + " levels");
        if (inInteger_) throw XmlRpcFault(-509, "An element inside an integer element");
        // An empty value counts too: it is written back as a string value, one element
        // deeper than it was read.
        if (name == "value" && values_ + 1 > kMaxValueDepth)
            throw XmlRpcFault(-509, "Values are nested deeper than " +
                                        std::to_string(kMaxValueDepth) + " levels");
        if (name == "value" && !empty) ++values_;
        if (name == "value" && ++allValues_ > kMaxValues)
            throw XmlRpcFault(-509, "More than " + std::to_string(kMaxValues) + " values");
        if (name == "struct" && !empty) members_.push_back(0);
        if (name == "member" && !members_.empty() && ++members_.back() > kMaxStructMembers)
            throw XmlRpcFault(
                -509, "A struct holds more than " + std::to_string(kMaxStructMembers) + " members");
        if (isIntegerElement(name) || name == "double") {
            if (empty) throw XmlRpcFault(-509, "Empty <" + name + "> element");
            inInteger_ = isIntegerElement(name);
            inDouble_ = name == "double";
            number_.clear();
        }
    }

    void endElement(const std::string& name) {
        if (name == "value") --values_;
        if (name == "struct" && !members_.empty()) members_.pop_back();
        // xmlrpc-c reads "inf" and "nan" and then cannot write them back (its formatting
        // overflows the stack): a double must be a finite decimal number.
        if (inDouble_ && !isFiniteDecimal(number_))
            throw XmlRpcFault(-509, "Not a finite number in <double>: \"" + number_ + "\"");
        inDouble_ = false;
        if (inInteger_ && !isIntegerText(number_))
            throw XmlRpcFault(-509, "Not an integer in <" + name + ">: \"" + number_ + "\"");
        if (inInteger_ && is64BitElement(name) && !fitsInt64(number_))
            throw XmlRpcFault(-509, "Integer out of range in <" + name + ">: \"" + number_ + "\"");
        inInteger_ = false;
    }

    // Any other node: text, white space, a comment, ...
    void content(int type, const std::string& text) {
        const bool isText = type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                            type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
        if (isText && !fitsXmlRpcString(text))
            throw XmlRpcFault(-509, "A character beyond U+FFFF is not accepted");
        // A comment inside a number is no part of it, as xmlrpc-c reads it.
        if ((inInteger_ || inDouble_) && (isText || type == XML_READER_TYPE_WHITESPACE))
            number_ += text;
    }

  private:
    int values_ = 0;  // open value elements
    std::size_t allValues_ = 0;
    std::vector<std::size_t> members_;  // per open struct
    bool inInteger_ = false;
    bool inDouble_ = false;
    std::string number_;  // the text of the integer or double being read
};

// Refuses, before xmlrpc-c sees it, what it is known to handle badly: values nested deeper than
// any index or response needs (it frees them recursively, so a deep enough text overflows the
// stack), integer elements whose text is not a number, or is a 64-bit one beyond 64 bits (its
// fault report then crashes), and document type declarations (its parser expands entities without
// bound). Whatever libxml2 does not read to its end is refused too, so that nothing the check could
// not see reaches xmlrpc-c.
void checkShape(const std::string& text) {
    if (text.size() > kMaxTextSize)
        throw XmlRpcFault(-509,
                          "The text is larger than " + std::to_string(kMaxTextSize) + " bytes");
    xmlTextReaderPtr reader = xmlReaderForMemory(
        text.data(), static_cast<int>(text.size()), nullptr, nullptr,
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT);
    if (!reader) throw XmlRpcFault(-509, "The text cannot be checked");
    struct Closer {
        xmlTextReaderPtr reader;
        ~Closer() { xmlFreeTextReader(reader); }
    } closer{reader};
    std::string readerError;
    xmlTextReaderSetStructuredErrorHandler(reader, keepReaderError, &readerError);
    ShapeCheck check;
    int read;
    while ((read = xmlTextReaderRead(reader)) == 1) {
        const int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_DOCUMENT_TYPE)
            throw XmlRpcFault(-509, "A document type declaration is not accepted");
        if (type == XML_READER_TYPE_ENTITY_REFERENCE)
            throw XmlRpcFault(-509, "An entity reference is not accepted");
        // The qualified name: xmlrpc-c matches names with their prefix.
        const xmlChar* raw = xmlTextReaderConstName(reader);
        const std::string name = raw ? reinterpret_cast<const char*>(raw) : "";
        if (type == XML_READER_TYPE_ELEMENT) {
            check.element(name, xmlTextReaderDepth(reader),
                          xmlTextReaderIsEmptyElement(reader) == 1);
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            check.endElement(name);
        } else {
            const xmlChar* content = xmlTextReaderConstValue(reader);
            check.content(type, content ? reinterpret_cast<const char*>(content) : "");
        }
    }
    if (read < 0)
        throw XmlRpcFault(-503, readerError.empty() ? std::string("Not well-formed XML")
                                                    : "Not well-formed XML: " + readerError);
}

}  // namespace

bool fitsXmlRpcString(const char* text, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = key::utf8Length(text, size, at);
        if (length == 0 || length == 4) return false;
        at += length;
    }
    return true;
}

std::string Serialize(const XmlRpcValue& value) {
    XmlRpcMemBlock block = newBlock();
    XmlRpcEnv env;
    xmlrpc_serialize_value(env, block.get(), value.borrowReference());
    env.throwIfFaultOccurred();
    return block.str();
}

std::string SerializeCall(const std::string& method, const XmlRpcValue& params) {
    XmlRpcMemBlock block = newBlock();
    XmlRpcEnv env;
    xmlrpc_serialize_call(env, block.get(), method.c_str(), params.borrowReference());
    env.throwIfFaultOccurred();
    return block.str();
}

XmlRpcValue Parse(std::string text) {
    if (text.compare(0, 5, "<?xml") == 0) {
        const std::string::size_type end = text.find("?>");
        if (end == std::string::npos) throw XmlRpcFault(-503, "Invalid XML declaration");
        text.erase(0, end + 2);
    }
    return ParseResponse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodResponse><params><param>" + text +
        "</param></params></methodResponse>");
}

XmlRpcValue ParseResponse(const std::string& text) {
    raiseTextSizeLimit();
    checkShape(text);
    XmlRpcEnv env;
    xmlrpc_value* result = xmlrpc_parse_response(env, text.data(), text.size());
    env.throwIfFaultOccurred();
    return XmlRpcValue(result, XmlRpcValue::CONSUME_REFERENCE);
}

ResponseOutcome ParseOutcome(const std::string& text, std::size_t limit) {
    if (text.size() > limit)
        throw XmlRpcFault(-509, "The text is larger than " + std::to_string(limit) + " bytes");
    raiseTextSizeLimit();
    checkShape(text);
    XmlRpcEnv env;
    xmlrpc_value* result = nullptr;
    int faultCode = 0;
    const char* faultString = nullptr;
    xmlrpc_parse_response2(env, text.data(), text.size(), &result, &faultCode, &faultString);
    env.throwIfFaultOccurred();
    ResponseOutcome outcome;
    if (faultString) {
        outcome.isFault = true;
        outcome.faultCode = faultCode;
        outcome.faultString = faultString;
        std::free(const_cast<char*>(faultString));  // allocated by the parser with malloc
    } else {
        outcome.result = XmlRpcValue(result, XmlRpcValue::CONSUME_REFERENCE);
    }
    return outcome;
}

std::string getBase64(const XmlRpcValue& value) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    value.getBase64(data, length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

XmlRpcValue B64FromString(const std::string& bytes) {
    return XmlRpcValue::makeBase64(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size());
}

std::string encodeBase64(const std::string& bytes) {
    XmlRpcEnv env;
    xmlrpc_mem_block* block = xmlrpc_base64_encode(
        env, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    XmlRpcMemBlock holder(block);
    env.throwIfFaultOccurred();
    return holder.str();
}

std::string decodeBase64(const std::string& text) {
    XmlRpcEnv env;
    xmlrpc_mem_block* block = xmlrpc_base64_decode(env, text.data(), text.size());
    XmlRpcMemBlock holder(block);
    env.throwIfFaultOccurred();
    return holder.str();
}

XmlRpcValue xmlrpc_from_time(const boost::posix_time::ptime& time) {
    if (time.is_pos_infinity()) return XmlRpcValue::makeString("never");
    if (time.is_neg_infinity()) return XmlRpcValue::makeString("instant");
    if (time.is_special())
        throw std::logic_error("Unexpected DateTime value " +
                               boost::posix_time::to_iso_string(time));
    const boost::gregorian::date date = time.date();
    const boost::posix_time::time_duration tod = time.time_of_day();
    char text[64];
    std::snprintf(text, sizeof text, "%d%02d%02dT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()),
                  static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                  static_cast<int>(tod.seconds()));
    std::string iso = text;
    const long long micros =
        tod.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
    if (micros != 0) {
        std::snprintf(text, sizeof text, ".%06lld", micros);
        iso += text;
    }
    try {
        return XmlRpcValue::makeDateTime(iso);
    } catch (const XmlRpcFault& fault) {
        throw std::logic_error("Conversion failed to xmlrpc datetime.iso8601:" +
                               fault.getFaultString());
    }
}

boost::posix_time::ptime time_from_xmlrpc(XmlRpcValue value) {
    const xmlrpc_type type = value.getType();
    if (type == XMLRPC_TYPE_DATETIME) {
        // The value's own fields: xmlrpc-c's text of a date-time goes through a Unix time and
        // is wrong outside 1970 to 2106.
        return fromXmlRpc(value).getTime();
    }
    if (type == XMLRPC_TYPE_STRING) {
        const std::string text = value.getString();
        if (text == "instant") return key::TIME_INSTANT;
        if (text == "never") return key::TIME_NEVER;
        throw std::runtime_error("Unknown time \"" + text + "\"");
    }
    throw std::runtime_error("Unknown time type " + std::to_string(static_cast<int>(type)));
}

}  // namespace xmlrpc_util
}  // namespace velmora
