// The operator's settings file, read and checked: shared by the daemon and qv-keyctl, which
// must agree on every name, default and bound.
#pragma once

#include <chrono>
#include <string>

namespace velmora {
namespace key {

// What an operator may tune, from the optional file /etc/qv/qv-engine-kv.conf: "name = value"
// lines, "#" starting a comment, blank lines ignored.
struct Settings {
    // handler_timeout: whole seconds, 1 to 86400.
    std::chrono::seconds handlerTimeout{60};
    // key_server_timeout: whole seconds, 1 to 86400; the longest a question to a key server
    // may take, connection included.
    std::chrono::seconds keyServerTimeout{60};
    // key_server_ca_file: an absolute path to a file of CA certificates that key servers'
    // certificates are checked against instead of the system's store.
    std::string keyServerCaFile;
    // Where it was set ("FILE:LINE: "), for the errors about the file it names.
    std::string keyServerCaFileWhere;
    // metrics_file: an absolute path where the service keeps its metrics, or "off"; empty when
    // the file names none (the service's default applies).
    std::string metricsFile;
};

// The settings in `path`, the defaults where it names none or does not exist. An unknown name,
// a line without "=", a line holding a NUL byte or a bad value raises std::runtime_error naming
// the file and the line; so does a file that cannot be read (a directory, one over 1 MiB).
Settings readSettings(const std::string& path);

// Refuses a key_server_ca_file that the caller cannot read, that is no regular file or that holds
// no PEM certificate, with std::runtime_error naming the settings file and line: such a file
// would fail every key update later, each in words about TLS. Only what asks key servers checks
// it (the service at its start, as its account; qv-keyctl update), since nothing else opens it.
void checkKeyServerCaFile(const Settings& settings);
// The settings in `text`, the content of the file `path` (named in the errors).
Settings parseSettings(const std::string& text, const std::string& path);

}  // namespace key
}  // namespace velmora
