// Which texts the index can carry, and the one way to show any text on a terminal or in a log.
#pragma once

#include <string>

#include "key/key.h"

namespace velmora {
namespace key {

// Refuses (ExKeyNotValid "Key data is not valid: FIELD contains a control character", or
// "... is not valid UTF-8", "... contains a character the index cannot hold") a text that the
// index could not carry back unchanged: a control character other than tab, bytes that are
// not UTF-8, or a character that XML or the XML-RPC library cannot hold. The value itself is
// never part of the message: it may be a secret.
void requireStorableText(const std::string& field, const std::string& value);

// Checks every text of the key that the repository writes into its index: the id, product,
// update ticket, managed-by, key server address and instance id.
void requireStorableKey(const Key& key);

// Text from elsewhere (a server's message, a handler's output, a file name) as it may be shown
// on a terminal or written to a log: control characters (C0, DEL and the C1 range U+0080 to
// U+009F) become \xNN per byte, line breaks too unless `keepLineBreaks`.
std::string printableText(const std::string& text, bool keepLineBreaks);

}  // namespace key
}  // namespace velmora
