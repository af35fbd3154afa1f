// libFuzzer target: the service's status file as root's tools read it (the service account can
// write anything there). What the bounds let through is parsed without crashing; the rest is
// refused before the parser sees it.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "ops/status_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!velmora::key::statusShapeProblem(text).empty()) return 0;
    try {
        std::istringstream in(text);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        tree.get<long long>("pid", 0);
        tree.get<std::string>("state", "");
    } catch (const std::exception&) {
    }
    return 0;
}
