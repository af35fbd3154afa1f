// libFuzzer target: the operator's settings file. Any text is read or refused with a message
// naming the file and the line; what is read holds only values the settings allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "ops/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    velmora::key::Settings settings;
    try {
        settings = velmora::key::parseSettings(text, "fuzz.conf");
    } catch (const std::exception& e) {
        if (std::string(e.what()).compare(0, 10, "fuzz.conf:") != 0) std::abort();
        return 0;
    }
    for (const auto limit : {settings.handlerTimeout, settings.keyServerTimeout}) {
        if (limit.count() < 1 || limit.count() > 86400) std::abort();
    }
    for (const std::string& path : {settings.keyServerCaFile, settings.metricsFile}) {
        if (path.find('\0') != std::string::npos) std::abort();
        if (!path.empty() && path[0] != '/' && path != "off") std::abort();
    }
    return 0;
}
