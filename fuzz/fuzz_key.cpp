// libFuzzer target: the key readers (both formats). Any document is either read or refused
// with an exception; it never crashes, hangs or leaks.
#include <XmlRpcCpp.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "key/key_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const velmora::key::KeyReader reader;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const velmora::key::KeyPtr key = reader.fromString(text, "fuzz");
        key->getId();
    } catch (const XmlRpcFault&) {
    } catch (const std::exception&) {
    }
    return 0;
}
