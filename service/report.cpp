#include "service/report.h"

#include <fcntl.h>
#include <unistd.h>

#include "key/storable_text.h"
#include "service/config.h"

namespace velmora {
namespace key {

namespace {
bool toStandardError = false;
}

void setLogToStandardError(bool on) { toStandardError = on; }

void logMessage(int priority, const std::string& message) {
    // One line: a server's or a handler's words may hold any character, and must not forge a
    // second log line.
    const std::string text = printableText(message, false);
    const std::string line = "<" + std::to_string(priority) + ">" + text + "\n";
    if (toStandardError) {
        if (::write(2, line.data(), line.size()) < 0) {
            // Nowhere else to say it.
        }
    } else {
        ::openlog(QV_SYSLOG_IDENT, LOG_PID, LOG_USER);
        ::syslog(priority, "%s", text.c_str());
    }
    if (QV_REPORT_FILE[0] != '\0') {
        const int fd = ::open(QV_REPORT_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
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
