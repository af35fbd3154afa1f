// XML-RPC conversions over xmlrpc-c: text to values and back, date-times, Base64.
#pragma once

#include <XmlRpcCpp.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>

namespace velmora {
namespace xmlrpc_util {

// The largest XML-RPC text that Parse and ParseResponse read. xmlrpc-c's own default (512 KiB)
// would refuse the index of a repository with a few thousand keys.
constexpr std::size_t kMaxTextSize = 96u * 1024 * 1024;
// The deepest nesting of values that Parse and ParseResponse accept: the index needs four.
constexpr int kMaxValueDepth = 16;
// The deepest element nesting they accept: sixteen values take 48 levels, and a response adds
// three.
constexpr int kMaxElementDepth = 64;

// The most members one struct may have, and the most values a text may hold: xmlrpc-c looks
// members up one by one (time grows with the square of a struct's size) and takes some
// hundreds of bytes per value. A repository of 100,000 keys has 100,000 members in "active"
// and about 400,000 values.
constexpr std::size_t kMaxStructMembers = 200000;
constexpr std::size_t kMaxValues = 2000000;

// Whether xmlrpc-c can hold `text` as a string or a member name: well-formed UTF-8 without
// characters beyond U+FFFF, which it refuses (and which take four bytes). Every reader of
// XML-RPC text here refuses them through this one check, so its two paths agree, and every
// conversion to xmlrpc-c's values checks names by it first.
bool fitsXmlRpcString(const char* text, std::size_t size);
inline bool fitsXmlRpcString(const std::string& text) {
    return fitsXmlRpcString(text.data(), text.size());
}

// The XML-RPC `value` element of a value, without an XML declaration.
std::string Serialize(const XmlRpcValue& value);
// The text of a method call with the given parameter array.
std::string SerializeCall(const std::string& method, const XmlRpcValue& params);
// Exactly one `value` element, with or without an XML declaration of its own.
XmlRpcValue Parse(std::string text);
// The result of a method response; a fault response is thrown as XmlRpcFault.
XmlRpcValue ParseResponse(const std::string& text);

// A method response as its sender meant it: a result, or the fault it answered with.
struct ResponseOutcome {
    bool isFault = false;
    int faultCode = 0;
    std::string faultString;
    XmlRpcValue result;
};
// Reads a method response of at most `limit` bytes; a text that is not one throws XmlRpcFault.
ResponseOutcome ParseOutcome(const std::string& text, std::size_t limit);

std::string getBase64(const XmlRpcValue& value);
XmlRpcValue B64FromString(const std::string& bytes);
std::string encodeBase64(const std::string& bytes);
std::string decodeBase64(const std::string& text);

// A dateTime.iso8601 value; the strings "never" and "instant" for the two infinities.
XmlRpcValue xmlrpc_from_time(const boost::posix_time::ptime& time);
boost::posix_time::ptime time_from_xmlrpc(XmlRpcValue value);

}  // namespace xmlrpc_util
}  // namespace velmora
