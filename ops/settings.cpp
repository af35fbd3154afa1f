// The settings file read line by line: each name, its default and bound, and the error that
// names the file and line.
#include "ops/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "key/errors.h"
#include "key/file_ops.h"

namespace velmora {
namespace key {

namespace {

// Turns the operator's text file into a Settings value and, as a separate step, vets the CA file
// that a line may name. readSettings opens and bounds the file, then hands its whole text to
// parseSettings, which starts from a default Settings, so a name that does not appear keeps its
// default. The parser stores the CA path together with the file and line it came from but does not
// open it. checkKeyServerCaFile puts that stored place in front of its own errors, so it is called
// on a Settings that the parser has filled. Refusals are thrown as std::runtime_error.
const std::size_t kMaxSettingsSize = 1 << 20;
// Debian's whole bundle of CAs takes about 200 KB.
const std::size_t kMaxCaFileSize = 16 << 20;

// The carriage return counts as a blank, so a file with CRLF line ends reads the same: "5 \r"
// gives "5".
std::string trimmed(const std::string& text) {
    const char* const blanks = " \t\r";
    const std::string::size_type first = text.find_first_not_of(blanks);
    // Without this return, substr would get npos as its start and throw std::out_of_range.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whole seconds from 1 to 86400, or -1.
long seconds(const std::string& text) {
    // Five digits are the width of 86400, so std::stol can neither overflow nor throw. Leading
    // zeros count toward the five: "00060" is 60, "000060" is refused.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long value = std::stol(text);
    return value >= 1 && value <= 86400 ? value : -1;
}

}  // namespace

void checkKeyServerCaFile(const Settings& settings) {
    const std::string& file = settings.keyServerCaFile;
    if (file.empty()) return;
    const std::string where = settings.keyServerCaFileWhere + "key_server_ca_file: ";
    // Looked at before it is opened: opening a device may already act.
    struct stat st;
    // stat follows links, so a link to a regular file is accepted.
    if (::stat(file.c_str(), &st) != 0)
        throw std::runtime_error(where + "cannot read " + file + ": " + errorText(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(where + "not a regular file: " + file);
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place since the
    // stat.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(where + "cannot read " + file + ": " + errorText(errno));
    FdCloser closer{fd};
    // Replaced between the look and the opening.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(where + "not a regular file: " + file);
    int error = 0;
    const std::string text = readDescriptor(fd, kMaxCaFileSize, &error);
    if (error) throw std::runtime_error(where + "cannot read " + file + ": " + errorText(error));
    if (text.size() > kMaxCaFileSize)
        throw std::runtime_error(where + "larger than " + std::to_string(kMaxCaFileSize) +
                                 " bytes: " + file);
    // Only the PEM begin line is looked for; the body between the markers is not decoded here.
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
        text.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos)
        throw std::runtime_error(where + "no PEM certificate in " + file);
}

Settings readSettings(const std::string& path) {
    // With O_NONBLOCK a FIFO opens at once instead of waiting for a writer, and the file type test
    // below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that does not exist means defaults; one that exists but may not be opened is
        // an error, so its settings are not silently dropped.
        if (errno == ENOENT) return Settings();
        throw std::runtime_error("Cannot read settings: " + path + ": " + errorText(errno));
    }
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error("Cannot read settings: " + path + ": " + errorText(errno));
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("Cannot read settings: " + path + ": not a regular file");
    int error = 0;
    const std::string text = readDescriptor(fd, kMaxSettingsSize, &error);
    if (error) throw std::runtime_error("Cannot read settings: " + path + ": " + errorText(error));
    if (text.size() > kMaxSettingsSize)
        throw std::runtime_error("Cannot read settings: " + path + ": larger than " +
                                 std::to_string(kMaxSettingsSize) + " bytes");
    return parseSettings(text, path);
}

Settings parseSettings(const std::string& content, const std::string& path) {
    Settings settings;
    std::istringstream in(content);
    std::string line;
    // Blank and comment lines are counted too, so the number matches the one an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // A NUL would end the value where a path is opened: the value would be another one.
        if (line.find('\0') != std::string::npos)
            throw std::runtime_error(where + "the line holds a NUL byte");
        // The comment is cut before anything else, so a value cannot contain "#". Without one,
        // find returns npos and substr keeps the whole line.
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        // The first "=" splits the line, so a path may contain more of them.
        const std::string::size_type eq = text.find('=');
        if (eq == std::string::npos) throw std::runtime_error(where + "expected \"name = value\"");
        const std::string name = trimmed(text.substr(0, eq));
        const std::string value = trimmed(text.substr(eq + 1));
        // Called only from the timeout branches, so a path is not tested as a number.
        const auto wholeSeconds = [&] {
            const long limit = seconds(value);
            if (limit < 0)
                throw std::runtime_error(where + name + ": not whole seconds from 1 to 86400: \"" +
                                         value + "\"");
            return std::chrono::seconds(limit);
        };
        if (name == "handler_timeout") {
            // A name given twice takes its later line.
            settings.handlerTimeout = wholeSeconds();
        } else if (name == "key_server_timeout") {
            settings.keyServerTimeout = wholeSeconds();
        } else if (name == "key_server_ca_file") {
            if (value.empty() || value[0] != '/')
                throw std::runtime_error(where + name + ": not an absolute path: \"" + value +
                                         "\"");
            settings.keyServerCaFile = value;
            // Set along with the path, so after a repeated name the errors point at the line that
            // won.
            settings.keyServerCaFileWhere = where;
        } else if (name == "metrics_file") {
            // An empty value is refused, so an empty metricsFile can only mean that no line set
            // it.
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
