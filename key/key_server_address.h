// Key server addresses: which server a key names, whether two addresses are one server, and
// which addresses may be asked at all. The repository needs them; the client does not own them.
#pragma once

#include <string>

#include "key/key.h"

namespace velmora {
namespace key {

// The address of the key server that issued `key`: its core string property "key-server-url"
// (XML format) or "key_server_url" (additional format); `fallback` when it has neither.
std::string keyServerUrl(const Key& key, const std::string& fallback);

// Whether two key server addresses name the same server: the same scheme and host (both
// without regard to case) and the same port, the scheme's default port filled in where none is
// written. Paths and user names play no part. Addresses that cannot be read as
// scheme://host[:port][/...] are the same only when they are equal as texts.
bool sameKeyServer(const std::string& a, const std::string& b);

// Whether `address` reads as scheme://host[:port][/...] with a port of digits.
bool isKeyServerAddress(const std::string& address);

}  // namespace key
}  // namespace velmora
