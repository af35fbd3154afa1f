// The service's log lines: to the journal with fields when it is there, otherwise the system
// log or standard error; the test build also copies every line into a report file.
#include "service/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "key/storable_text.h"
#include "service/config.h"

namespace velmora {
namespace key {

namespace {
bool toStandardError = false;

// systemd names the journal stream it connects to standard error in JOURNAL_STREAM
// ("DEVICE:INODE"); standard error may since have been redirected elsewhere.
bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st;
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           ::fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void sendToJournal(int priority, const std::string& text, const LogFields& fields) {
    std::vector<std::string> entries{"MESSAGE=" + text, "PRIORITY=" + std::to_string(priority),
                                     std::string("SYSLOG_IDENTIFIER=") + QV_SYSLOG_IDENT};
    for (const auto& field : fields) entries.push_back(field.first + "=" + field.second);
    std::vector<struct iovec> parts;
    for (std::string& entry : entries) parts.push_back({&entry[0], entry.size()});
    ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}
}  // namespace

void setLogToStandardError(bool on) { toStandardError = on; }

bool logsToJournal() {
    static const bool journal = standardErrorIsJournal();
    return toStandardError && journal;
}

void logMessage(int priority, const std::string& message, const LogFields& fields) {
    // One line: a server's or a handler's words may hold any character, and must not forge a
    // second log line.
    const std::string text = printableText(message, false);
    const std::string line = "<" + std::to_string(priority) + ">" + text + "\n";
    if (logsToJournal()) {
        sendToJournal(priority, text, fields);
    } else if (toStandardError) {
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
