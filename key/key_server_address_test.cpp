// Key server addresses: parsing, sameness and which may be asked.
#include "key/key_server_address.h"

#include <gtest/gtest.h>

namespace velmora {
namespace key {
namespace {

// Runs pairs of addresses through sameKeyServer in both readable and unreadable forms, then checks
// which property of a key supplies its server address. The pairs cover letter case, default and
// zero-padded ports, user names, paths and bracketed hosts.
TEST(KeyServerTest, SameServer) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Addresses without a scheme, or with a port that is not a number, fall back to comparison as
    // texts. That is why "ka.example.test" differs from "KA.example.test", although the same
    // change of case is ignored in a full address.
    const Case cases[] = {
        {"https://ka.example.test/xmlrpc", "https://KA.Example.Test:443/other", true},
        {"HTTPS://ka.example.test", "https://ka.example.test:0443", true},
        {"http://ka.example.test", "http://ka.example.test:80/x", true},
        {"http://ka.example.test", "https://ka.example.test", false},
        {"https://ka.example.test:8443", "https://ka.example.test", false},
        {"https://user@ka.example.test/", "https://ka.example.test", true},
        {"https://[::1]:8443/x", "https://[::1]:8443", true},
        {"https://[::1]/x", "https://[::2]", false},
        {"ka.example.test", "ka.example.test", true},
        {"ka.example.test", "KA.example.test", false},
        {"https://ka.example.test:port", "https://ka.example.test:port", true},
        {"", "https://ka.example.test", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.same, sameKeyServer(c.a, c.b)) << c.a << " " << c.b;
}

TEST(KeyServerTest, AddressFromTheKey) {
    Key key;
    EXPECT_EQ("fallback", keyServerUrl(key, "fallback"));
    key.properties.push_back(
        KeyProperty(core_namespace_uri, "key_server_url", "", std::string("https://a.test")));
    EXPECT_EQ("https://a.test", keyServerUrl(key, "fallback"));
    // The hyphenated property is appended second and still wins, which shows that the name decides
    // and not the position.
    key.properties.push_back(
        KeyProperty(core_namespace_uri, "key-server-url", "", std::string("https://b.test")));
    EXPECT_EQ("https://b.test", keyServerUrl(key, "fallback"));
}

}  // namespace
}  // namespace key
}  // namespace velmora
