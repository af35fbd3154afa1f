// The index's XML-RPC text, written and read by the library itself within bounds, byte for
// byte as the xmlrpc-c library would write it.
#pragma once

#include <string>

#include "xmlrpc/index_value.h"

namespace velmora {
namespace xmlrpc_util {

// The XML-RPC `value` element of a value, byte for byte as Serialize writes the same value.
// `exact`, when given, is set false where the text reads back as another value: xmlrpc-c
// writes a carriage return in a string or a name as a line feed.
std::string serializeIndex(const IndexValue& value, bool* exact = nullptr);

// One `value` element, with or without an XML declaration of its own: the same value that
// Parse reads from the text, and the same refusal (XmlRpcFault) where Parse refuses it.
//
// The text as Serialize writes it (structs, arrays, strings, integers, booleans and date-times
// in their canonical form) is read here in one streaming pass over libxml2's reader, without
// recursion and in time linear in the number of struct members. Anything else, from another
// writer's form to text that is not XML, is left to xmlrpc-c as Parse reads it.
IndexValue parseIndex(const std::string& text);

// Only the streaming pass: false, with `value` untouched, where it leaves the text to xmlrpc-c.
bool parseCanonicalIndex(const std::string& text, IndexValue& value);

}  // namespace xmlrpc_util
}  // namespace velmora
