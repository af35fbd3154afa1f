// Parsing key server addresses into scheme, host and port, and the rules over them.
#include "key/key_server_address.h"

#include <algorithm>
#include <cctype>

namespace velmora {
namespace key {

namespace {

// Splits a server address into scheme, host and port, and uses those parts to decide whether an
// address is readable and whether two addresses mean one server. parseAddress normalises as it
// goes, with lower case for scheme and host, a default port where none is written and no leading
// zeros, so sameKeyServer can compare the parts as plain strings. Separately, keyServerUrl picks
// the address out of a key's core properties.
struct ServerAddress {
    std::string scheme;
    std::string host;
    std::string port;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool allDigits(const std::string& text) {
    // The empty test is needed because all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string defaultPort(const std::string& scheme) {
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    return std::string();
}

bool parseAddress(const std::string& address, ServerAddress& out) {
    const std::string::size_type colon = address.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    out.scheme = lower(address.substr(0, colon));
    std::string authority = address.substr(colon + 3);
    // The path is cut off before the search for '@', so an '@' in a path or query is not taken for
    // the end of a user name.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::string::size_type at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string port;
    // An IPv6 address contains colons itself, so the port is looked for after the closing bracket.
    // The host keeps its brackets: "[::1]:8443" gives "[::1]" and "8443".
    if (!authority.empty() && authority[0] == '[') {  // [IPv6 address]
        const std::string::size_type close = authority.find(']');
        if (close == std::string::npos) return false;
        out.host = authority.substr(0, close + 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else {
        const std::string::size_type portColon = authority.rfind(':');
        out.host = authority.substr(0, portColon);
        if (portColon != std::string::npos) port = authority.substr(portColon + 1);
    }
    if (out.host.empty()) return false;
    out.host = lower(out.host);
    // A bare trailing colon also gets the default port. A scheme with no default keeps an empty
    // port, which is accepted.
    if (port.empty()) port = defaultPort(out.scheme);
    if (!port.empty() && !allDigits(port)) return false;
    // "0443" and "443" are the same port.
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    out.port = port;
    return true;
}

}  // namespace

std::string keyServerUrl(const Key& key, const std::string& fallback) {
    // The hyphenated name is searched first, so it wins wherever the two stand in the key. A
    // property that holds no string is passed over.
    for (const char* name : {"key-server-url", "key_server_url"}) {
        const auto range = key.findProperties(core_namespace_uri, name);
        for (auto it = range.first; it != range.second; ++it) {
            if (const std::string* url = boost::get<std::string>(&it->getValue())) return *url;
        }
    }
    return fallback;
}

bool isKeyServerAddress(const std::string& address) {
    ServerAddress parsed;
    return parseAddress(address, parsed);
}

bool sameKeyServer(const std::string& a, const std::string& b) {
    ServerAddress first, second;
    if (!parseAddress(a, first) || !parseAddress(b, second)) return a == b;
    return first.scheme == second.scheme && first.host == second.host && first.port == second.port;
}

}  // namespace key
}  // namespace velmora
