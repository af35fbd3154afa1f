// The index's XML-RPC text written and read by the library itself, within bounds, byte for byte
// as xmlrpc-c writes it.
#include "xmlrpc/index_text.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace xmlrpc_util {

namespace {

// Writing.

// xmlrpc-c stores a carriage return, alone or before a line feed, as a line feed.
void appendEscaped(std::string& out, const std::string& text, bool& exact) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\r':
                exact = false;
                if (i + 1 == text.size() || text[i + 1] != '\n') out += '\n';
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
}

// xmlrpc-c's own text of a value, for the types the index does not write.
void appendByXmlRpc(std::string& out, const IndexValue& value) {
    out += Serialize(toXmlRpc(value));
}

void appendValue(std::string& out, const IndexValue& value, bool& exact) {
    char number[64];
    switch (value.type()) {
        case IndexValue::Type::String:
            out += "<value><string>";
            appendEscaped(out, value.getString(), exact);
            out += "</string></value>";
            return;
        case IndexValue::Type::Int:
            std::snprintf(number, sizeof number, "<value><i4>%d</i4></value>", value.getInt());
            out += number;
            return;
        case IndexValue::Type::I8:
            std::snprintf(number, sizeof number, "<value><i8>%lld</i8></value>",
                          static_cast<long long>(value.getI8()));
            out += number;
            return;
        case IndexValue::Type::Bool:
            out += value.getBool() ? "<value><boolean>1</boolean></value>"
                                   : "<value><boolean>0</boolean></value>";
            return;
        case IndexValue::Type::DateTime: {
            const IndexDateTime t = value.getDateTime();
            out += "<value><dateTime.iso8601>";
            // Four digits for the year, also before 1000: xmlrpc-c's own "999..." reads back as
            // nothing at all.
            std::snprintf(number, sizeof number, "%04u%02u%02uT%02u:%02u:%02u", t.year, t.month,
                          t.day, t.hour, t.minute, t.second);
            out += number;
            if (t.micro != 0) {
                std::snprintf(number, sizeof number, ".%06u", t.micro);
                out += number;
            }
            out += "</dateTime.iso8601></value>";
            return;
        }
        case IndexValue::Type::Nil:
            out += "<value><nil/></value>";
            return;
        case IndexValue::Type::Array:
            out += "<value><array><data>\r\n";
            for (const IndexValue& item : value.items()) {
                appendValue(out, item, exact);
                out += "\r\n";
            }
            out += "</data></array></value>";
            return;
        case IndexValue::Type::Struct:
            out += "<value><struct>\r\n";
            for (const IndexValue::Member& member : value.members()) {
                out += "<member><name>";
                appendEscaped(out, member.first, exact);
                out += "</name>\r\n";
                appendValue(out, member.second, exact);
                out += "</member>\r\n";
            }
            out += "</struct></value>";
            return;
        case IndexValue::Type::Double:
            // xmlrpc-c's formatting of an infinity or a NaN overflows the stack, and no reader
            // here accepts one.
            if (!std::isfinite(value.getDouble()))
                throw std::invalid_argument("A number that is not finite cannot be written");
            exact = false;  // xmlrpc-c's decimal text need not hold every bit
            return appendByXmlRpc(out, value);
        case IndexValue::Type::Base64:
            return appendByXmlRpc(out, value);
    }
}

// Reading.

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Digits only, with an optional minus: the form Serialize writes.
bool readInteger(const std::string& text, std::size_t maxDigits, long long low, long long high,
                 long long& value) {
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (text.size() == i || text.size() - i > maxDigits) return false;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    value = text[0] == '-' ? -magnitude : magnitude;
    return value >= low && value <= high;
}

bool digitsAt(const std::string& text, std::size_t from, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// "YYYYMMDDTHH:MM:SS", optionally with ".uuuuuu", as Serialize writes a date-time of years
// 1000 to 9999.
bool readDateTime(const std::string& text, IndexDateTime& t) {
    if (text.size() != 17 && text.size() != 24) return false;
    if (text[8] != 'T' || text[11] != ':' || text[14] != ':') return false;
    if (!digitsAt(text, 0, 4, t.year) || !digitsAt(text, 4, 2, t.month) ||
        !digitsAt(text, 6, 2, t.day) || !digitsAt(text, 9, 2, t.hour) ||
        !digitsAt(text, 12, 2, t.minute) || !digitsAt(text, 15, 2, t.second))
        return false;
    t.micro = 0;
    if (text.size() == 24 && (text[17] != '.' || !digitsAt(text, 18, 6, t.micro))) return false;
    return t.year >= 1000 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour < 24 && t.minute < 60 && t.second < 60;
}

enum class Kind { Value, String, Int, Bool, DateTime, Struct, Member, Name, Array, Data };

struct Frame {
    explicit Frame(Kind kind) : kind(kind) {}
    Kind kind;
    std::string text;
    IndexValue value;  // a Value's result, a Member's value, a Struct or an Array being built
    std::string name;  // a Member's name
    bool haveChild = false;
    bool haveName = false;
    std::size_t members = 0;  // a Struct's, so far
};

// Builds the value from libxml2's SAX2 events; gives up (and stops the parser) on anything
// outside the canonical form.
class CanonicalReader {
  public:
    bool read(const char* data, std::size_t size, IndexValue& result) {
        xmlSAXHandler sax;
        std::memset(&sax, 0, sizeof sax);
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = onStart;
        sax.endElementNs = onEnd;
        sax.characters = onText;
        sax.ignorableWhitespace = onText;
        sax.cdataBlock = onOther;  // left to xmlrpc-c, as are the rest
        sax.comment = onComment;
        sax.processingInstruction = onInstruction;
        sax.reference = onReference;
        sax.internalSubset = onSubset;
        sax.externalSubset = onSubset;
        sax.serror = onError;
        context_ = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
        if (!context_) return false;
        struct Freer {
            xmlParserCtxtPtr context;
            ~Freer() { xmlFreeParserCtxt(context); }
        } freer{context_};
        xmlCtxtUseOptions(context_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        xmlSwitchEncoding(context_, XML_CHAR_ENCODING_UTF8);
        // Fed in pieces, as a push parser is meant to be: it refuses to look ahead through
        // more than 10 MB in one piece.
        const std::size_t piece = 1u << 20;
        for (std::size_t at = 0; !failed_; at += piece) {
            const std::size_t length = std::min(piece, size - at);
            const bool last = at + length == size;
            xmlParseChunk(context_, data + at, static_cast<int>(length), last ? 1 : 0);
            if (last) break;
        }
        if (failed_ || !context_->wellFormed || !done_ || !frames_.empty()) return false;
        result = std::move(result_);
        return true;
    }

  private:
    static CanonicalReader& of(void* context) { return *static_cast<CanonicalReader*>(context); }
    static void onStart(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar*,
                        int namespaces, const xmlChar**, int attributes, int, const xmlChar**) {
        CanonicalReader& reader = of(context);
        // xmlrpc-c matches names with their prefix, and reads no attributes.
        const bool plain = !prefix && namespaces == 0 && attributes == 0;
        reader.check(plain && reader.startElement(reinterpret_cast<const char*>(name)));
    }
    static void onEnd(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
        CanonicalReader& reader = of(context);
        reader.check(reader.endElement());
    }
    static void onText(void* context, const xmlChar* text, int length) {
        CanonicalReader& reader = of(context);
        reader.check(
            reader.addText(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
    }
    static void onOther(void* context, const xmlChar*, int) { of(context).check(false); }
    static void onComment(void* context, const xmlChar*) { of(context).check(false); }
    static void onInstruction(void* context, const xmlChar*, const xmlChar*) {
        of(context).check(false);
    }
    static void onReference(void* context, const xmlChar*) { of(context).check(false); }
    static void onSubset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
        of(context).check(false);
    }
    static void onError(void* context, xmlErrorPtr) { of(context).check(false); }

    void check(bool ok) {
        if (ok || failed_) return;
        failed_ = true;
        xmlStopParser(context_);
    }

    bool startElement(const char* name) {
        if (done_) return false;
        Kind kind;
        if (frames_.empty()) {
            if (std::strcmp(name, "value") != 0) return false;
            kind = Kind::Value;
        } else {
            Frame& parent = frames_.back();
            switch (parent.kind) {
                case Kind::Value:
                    if (parent.haveChild || !isBlank(parent.text) || !typedKind(name, kind))
                        return false;
                    break;
                case Kind::Struct:
                    // The bounds the checked path sets: a text past them is left to it.
                    if (std::strcmp(name, "member") != 0 || ++parent.members > kMaxStructMembers)
                        return false;
                    kind = Kind::Member;
                    break;
                case Kind::Member:
                    if (!parent.haveName && std::strcmp(name, "name") == 0) {
                        kind = Kind::Name;
                    } else if (parent.haveName && !parent.haveChild &&
                               std::strcmp(name, "value") == 0) {
                        kind = Kind::Value;
                    } else {
                        return false;
                    }
                    break;
                case Kind::Array:
                    if (parent.haveChild || std::strcmp(name, "data") != 0) return false;
                    kind = Kind::Data;
                    break;
                case Kind::Data:
                    if (std::strcmp(name, "value") != 0) return false;
                    kind = Kind::Value;
                    break;
                default:  // an element inside a scalar
                    return false;
            }
        }
        // The nesting Parse accepts: its response adds three elements around the value.
        if (frames_.size() + 3 >= static_cast<std::size_t>(kMaxElementDepth)) return false;
        if (kind == Kind::Value && (++values_ > kMaxValueDepth || ++allValues_ > kMaxValues))
            return false;
        frames_.emplace_back(kind);
        if (kind == Kind::Struct) frames_.back().value = IndexValue::makeStruct();
        if (kind == Kind::Array) frames_.back().value = IndexValue::makeArray();
        if (kind == Kind::Data) frames_.back().value = IndexValue::makeArray();
        return true;
    }

    static bool typedKind(const char* name, Kind& kind) {
        static const struct {
            const char* name;
            Kind kind;
        } kinds[] = {{"string", Kind::String},
                     {"i4", Kind::Int},
                     {"int", Kind::Int},
                     {"boolean", Kind::Bool},
                     {"dateTime.iso8601", Kind::DateTime},
                     {"struct", Kind::Struct},
                     {"array", Kind::Array}};
        for (const auto& known : kinds) {
            if (std::strcmp(name, known.name) == 0) {
                kind = known.kind;
                return true;
            }
        }
        return false;
    }

    bool addText(const char* text, std::size_t length) {
        if (frames_.empty()) return false;
        Frame& frame = frames_.back();
        switch (frame.kind) {
            case Kind::Struct:
            case Kind::Member:
            case Kind::Array:
            case Kind::Data:
                // Only the blanks between elements; they are not kept.
                for (std::size_t i = 0; i < length; ++i) {
                    if (std::strchr(" \t\r\n", text[i]) == nullptr || text[i] == '\0') return false;
                }
                return true;
            default:
                // What xmlrpc-c cannot hold is left to the other path, which refuses it; so is
                // a text longer than libxml2 reads in one node there (XML_MAX_TEXT_LENGTH).
                if (!fitsXmlRpcString(text, length) || frame.text.size() + length > 10000000)
                    return false;
                frame.text.append(text, length);
                return true;
        }
    }

    bool endElement() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        IndexValue value;
        switch (frame.kind) {
            case Kind::Value:
                --values_;
                if (frame.haveChild) {
                    value = std::move(frame.value);
                } else if (frame.text.find('\r') == std::string::npos) {
                    value = IndexValue::makeString(std::move(frame.text));
                } else {
                    return false;  // xmlrpc-c stores a carriage return as a line feed
                }
                return deliverValue(std::move(value));
            case Kind::String:
                if (frame.text.find('\r') != std::string::npos) return false;
                return deliverTyped(IndexValue::makeString(std::move(frame.text)));
            case Kind::Int: {
                long long number;
                if (!readInteger(frame.text, 10, -2147483648LL, 2147483647LL, number)) return false;
                return deliverTyped(IndexValue::makeInt(static_cast<int>(number)));
            }
            case Kind::Bool:
                if (frame.text != "0" && frame.text != "1") return false;
                return deliverTyped(IndexValue::makeBool(frame.text == "1"));
            case Kind::DateTime: {
                IndexDateTime t;
                if (!readDateTime(frame.text, t)) return false;
                return deliverTyped(IndexValue::makeDateTime(t));
            }
            case Kind::Array:
                if (!frame.haveChild) return false;  // xmlrpc-c wants its one data element
                return deliverTyped(std::move(frame.value));
            case Kind::Struct:
                return deliverTyped(std::move(frame.value));
            case Kind::Data:
                frames_.back().value = std::move(frame.value);
                frames_.back().haveChild = true;
                return true;
            case Kind::Name:
                if (frame.text.find('\r') != std::string::npos) return false;
                frames_.back().name = std::move(frame.text);
                frames_.back().haveName = true;
                return true;
            case Kind::Member:
                if (!frame.haveChild) return false;
                frames_.back().value.set(frame.name, std::move(frame.value));
                return true;
        }
        return false;
    }

    // The value of a typed element to the value element around it.
    bool deliverTyped(IndexValue value) {
        Frame& parent = frames_.back();
        parent.value = std::move(value);
        parent.haveChild = true;
        return true;
    }

    // A complete value element to what holds it: a member, an array's data, or the caller.
    bool deliverValue(IndexValue value) {
        if (frames_.empty()) {
            result_ = std::move(value);
            done_ = true;
            return true;
        }
        Frame& parent = frames_.back();
        if (parent.kind == Kind::Data) {
            parent.value.append(std::move(value));
        } else {
            parent.value = std::move(value);
            parent.haveChild = true;
        }
        return true;
    }

    xmlParserCtxtPtr context_ = nullptr;
    bool failed_ = false;
    std::vector<Frame> frames_;
    int values_ = 0;
    std::size_t allValues_ = 0;
    bool done_ = false;
    IndexValue result_;
};

}  // namespace

std::string serializeIndex(const IndexValue& value, bool* exact) {
    std::string out;
    bool same = true;
    appendValue(out, value, same);
    if (exact) *exact = same;
    return out;
}

bool parseCanonicalIndex(const std::string& text, IndexValue& value) {
    // Near the limit the checked path decides: it wraps the text in a response first.
    if (text.size() + 256 > kMaxTextSize) return false;
    // The declaration is dropped as Parse drops it: the text is read as UTF-8 whatever it says.
    std::size_t begin = 0;
    if (text.compare(0, 5, "<?xml") == 0) {
        const std::string::size_type end = text.find("?>");
        if (end == std::string::npos) return false;
        begin = end + 2;
    }
    // What libxml2 could read in another encoding than UTF-8 is left to xmlrpc-c, and so is a
    // second declaration (which would set the encoding) or any other instruction.
    const std::size_t first = text.find_first_not_of(" \t\r\n", begin);
    if (first == std::string::npos || text[first] != '<') return false;
    if (text.compare(begin, 2, "<?") == 0) return false;
    return CanonicalReader().read(text.data() + begin, text.size() - begin, value);
}

IndexValue parseIndex(const std::string& text) {
    IndexValue value;
    if (parseCanonicalIndex(text, value)) return value;
    return fromXmlRpc(Parse(text));
}

}  // namespace xmlrpc_util
}  // namespace velmora
