// libFuzzer target: the index reader. Any text is either read or refused with an exception; it
// never crashes, hangs or leaks. The streaming reader reads a text only where xmlrpc-c reads
// the same value from it, and what is read is written again as xmlrpc-c writes it.
#include <XmlRpcCpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "xmlrpc/index_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace xu = velmora::xmlrpc_util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool read = false;
    XmlRpcValue value;
    try {
        value = xu::Parse(text);
        read = true;
    } catch (const XmlRpcFault&) {
    } catch (const std::exception&) {
    }
    xu::IndexValue streamed;
    if (xu::parseCanonicalIndex(text, streamed)) {
        // Read where xmlrpc-c refuses, or read differently: a fault of the streaming reader.
        if (!read || !(xu::fromXmlRpc(value) == streamed)) std::abort();
    }
    if (read) {
        xu::IndexValue converted;
        try {
            converted = xu::fromXmlRpc(value);
        } catch (const std::exception&) {
            return 0;  // a type the index cannot hold
        }
        if (xu::serializeIndex(converted) != xu::Serialize(value)) std::abort();
    }
    return 0;
}
