// libFuzzer target: the index reader. Any text is either read or refused with an exception; it
// never crashes, hangs or leaks. The streaming reader reads a text only where xmlrpc-c reads
// the same value from it, and what is read is written again as xmlrpc-c writes it and reads
// back as the same value.
#include <XmlRpcCpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "xmlrpc/index_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace xu = velmora::xmlrpc_util;

namespace {

bool hasEarlyDate(const xu::IndexValue& value) {
    switch (value.type()) {
        case xu::IndexValue::Type::DateTime:
            return value.getDateTime().year < 1000;
        case xu::IndexValue::Type::Array:
            for (const xu::IndexValue& item : value.items()) {
                if (hasEarlyDate(item)) return true;
            }
            return false;
        case xu::IndexValue::Type::Struct:
            for (const xu::IndexValue::Member& member : value.members()) {
                if (hasEarlyDate(member.second)) return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace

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
        // What is read is written as xmlrpc-c writes it (but for a year before 1000, which
        // xmlrpc-c writes unreadably and the writer with four digits), and reads back as the
        // same value wherever the writer says its text is exact.
        bool exact = true;
        const std::string written = xu::serializeIndex(converted, &exact);
        if (!hasEarlyDate(converted) && written != xu::Serialize(value)) std::abort();
        xu::IndexValue back;
        try {
            back = xu::parseIndex(written);
        } catch (...) {
            std::abort();  // read, written, and then refused: a repository bricked by a change
        }
        if (exact && !(back == converted)) std::abort();
    }
    return 0;
}
