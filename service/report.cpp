#include "service/report.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "service/config.h"

namespace velmora {
namespace key {

void reportMessage(const std::string& text) {
    ::openlog(QV_SYSLOG_IDENT, LOG_PID, LOG_USER);
    ::syslog(LOG_ERR, "%s", text.c_str());
    if (QV_REPORT_FILE[0] != '\0') {
        const int fd = ::open(QV_REPORT_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::string line = text + "\n";
            if (::write(fd, line.data(), line.size()) < 0) {
                // The system log has it.
            }
            ::close(fd);
        }
    }
}

}  // namespace key
}  // namespace velmora
