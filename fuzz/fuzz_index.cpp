// libFuzzer target: the index reader. Any text is either read or refused with an exception;
// it never crashes, hangs or leaks.
#include <XmlRpcCpp.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "xmlrpc/xmlrpc_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const XmlRpcValue value = velmora::xmlrpc_util::Parse(text);
        // What is read can be written again.
        velmora::xmlrpc_util::Serialize(value);
    } catch (const XmlRpcFault&) {
    } catch (const std::exception&) {
    }
    return 0;
}
