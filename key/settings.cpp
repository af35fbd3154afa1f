/*
 * Turns a text file of "name = value" lines into a Settings object, starting from the defaults
 * that Settings carries. Each line loses its comment and outer blanks, is split at the first
 * equals sign and is then matched against the known names, with the seconds helper checking the
 * numbers. The first line that does not fit ends the reading with an exception naming the path and
 * line number, so a caller gets either complete settings or none.
 */
#include "key/settings.h"

#include <errno.h>

#include <fstream>
#include <stdexcept>

namespace velmora {
namespace key {

namespace {

std::string trimmed(const std::string& text) {
    const char* const blanks = " \t\r";
    const std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whole seconds from 1 to 86400, or -1.
long seconds(const std::string& text) {
    // Five digits are enough for 86400, and the cap keeps std::stol far from overflow. A sign is
    // not a digit, so "-5" and "+5" give -1; "00060" is 60, but "000060" is too long.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long value = std::stol(text);
    return value >= 1 && value <= 86400 ? value : -1;
}

}  // namespace

Settings readSettings(const std::string& path) {
    Settings settings;
    std::ifstream in(path);
    if (!in) {
        // A file that does not exist is not an error: the defaults hold.
        if (errno == ENOENT) return settings;
        throw std::runtime_error("Cannot read settings: " + path);
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // A # cuts the line wherever it stands, inside a value too, so a path cannot contain one.
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        const std::string::size_type eq = text.find('=');
        if (eq == std::string::npos) throw std::runtime_error(where + "expected \"name = value\"");
        const std::string name = trimmed(text.substr(0, eq));
        const std::string value = trimmed(text.substr(eq + 1));
        const auto wholeSeconds = [&] {
            const long limit = seconds(value);
            if (limit < 0)
                throw std::runtime_error(where + name + ": not whole seconds from 1 to 86400: \"" +
                                         value + "\"");
            return std::chrono::seconds(limit);
        };
        if (name == "handler_timeout") {
            settings.handlerTimeout = wholeSeconds();
        } else if (name == "key_server_timeout") {
            settings.keyServerTimeout = wholeSeconds();
        } else if (name == "key_server_ca_file") {
            if (value.empty() || value[0] != '/')
                throw std::runtime_error(where + name + ": not an absolute path: \"" + value +
                                         "\"");
            settings.keyServerCaFile = value;
        } else if (name == "metrics_file") {
            if (value != "off" && (value.empty() || value[0] != '/'))
                throw std::runtime_error(where + name + ": not an absolute path or \"off\": \"" +
                                         value + "\"");
            settings.metricsFile = value;
        } else {
            throw std::runtime_error(where + "unknown setting \"" + name + "\"");
        }
    }
    return settings;
}

}  // namespace key
}  // namespace velmora
