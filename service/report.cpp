#include "service/report.h"

#include <fcntl.h>
#include <unistd.h>

#include "service/config.h"

namespace velmora {
namespace key {

namespace {

// One line of text: control characters (a server's or a handler's words may hold any) become
// \xNN, so that nobody can forge a second log line.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void logMessage(int priority, const std::string& message) {
    const std::string text = printable(message);
    ::openlog(QV_SYSLOG_IDENT, LOG_PID, LOG_USER);
    ::syslog(priority, "%s", text.c_str());
    if (QV_REPORT_FILE[0] != '\0') {
        const int fd = ::open(QV_REPORT_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::string line = "<" + std::to_string(priority) + ">" + text + "\n";
            if (::write(fd, line.data(), line.size()) < 0) {
                // The system log has it.
            }
            ::close(fd);
        }
    }
}

void reportMessage(const std::string& text) { logMessage(LOG_ERR, text); }

}  // namespace key
}  // namespace velmora
