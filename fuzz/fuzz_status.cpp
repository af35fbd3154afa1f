// libFuzzer target: the service's status file as root's tools read it (the service account can
// write anything there). What the bounds let through is parsed without crashing; the rest is
// refused before the parser sees it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ops/status_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!velmora::key::statusShapeProblem(text).empty()) return 0;
    try {
        velmora::key::parseStatusFile(text);
    } catch (const std::exception&) {
    }
    return 0;
}
