#include "service/status.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "key/file_ops.h"
#include "key/repository.h"
#include "ops/json_writer.h"
#include "ops/metrics.h"
#include "ops/service_files.h"
#include "service/config.h"
#include "service/key_scheduler.h"
#include "service/report.h"

namespace velmora {
namespace key {

namespace {

ServiceStatus status;
std::string metricsFile;
bool statusFailureSaid = false;
bool metricsFailureSaid = false;

const std::string kStatusFile = std::string(QV_STATUS_DIR) + "/" + kStatusFileName;

void jsonTime(JsonWriter& json, const DateTime& time) {
    if (time.is_special()) {
        json.null();
    } else {
        json.value(jsonTimeText(time));
    }
}

// Replaces `path` with `text` through a temporary file beside it and a rename; never through a
// link. Returns the error number, 0 on success.
int replaceFile(const std::string& path, const std::string& text, mode_t mode) {
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    ::fchmod(fd, mode);
    const char* data = text.data();
    std::size_t left = text.size();
    int error = 0;
    while (left > 0 && !error) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) {
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error) ::unlink(temporary.c_str());
    return error;
}

// A key server's words as the status file keeps them: at most 512 bytes, cut before a
// character that would not fit, so that readers can bound the file (the log has them whole).
std::string clipped(const std::string& message) {
    const std::size_t kKept = 512;
    if (message.size() <= kKept) return message;
    std::size_t end = kKept;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    return message.substr(0, end) + "...";
}

std::string statusText(const Repository* repository, const KeyScheduler* scheduler) {
    JsonWriter json;
    json.beginObject()
        .key("pid")
        .value(static_cast<long long>(::getpid()))
        .key("version")
        .value(QV_VERSION)
        .key("repository")
        .value(QV_REPOSITORY_DIR)
        .key("written");
    jsonTime(json, get_current_time());
    json.key("started");
    jsonTime(json, status.started);
    json.key("state").value(status.state).key("waiting_until");
    jsonTime(json, status.waitingUntil);
    json.key("restarts").value(static_cast<long long>(status.restarts)).key("last_restart");
    if (status.lastRestartTime.is_special()) {
        json.null();
    } else {
        json.beginObject().key("time");
        jsonTime(json, status.lastRestartTime);
        json.key("message").value(status.lastRestartMessage).endObject();
    }
    json.key("last_reread");
    jsonTime(json, status.lastReread);
    json.key("handler_failures").value(static_cast<long long>(status.handlerFailures));
    json.key("keys");
    if (repository) {
        json.value(static_cast<long long>(repository->getKeys().size()));
    } else {
        json.null();
    }
    json.key("next_due");
    const auto due = scheduler ? scheduler->nextDue() : std::make_pair(std::string(), TIME_NEVER);
    if (due.first.empty()) {
        json.null();
    } else {
        json.beginObject().key("id").value(due.first).key("time");
        if (due.second.is_neg_infinity()) {
            json.value("instant");
        } else {
            jsonTime(json, due.second);
        }
        json.endObject();
    }
    json.key("key_updates").beginObject();
    if (scheduler) {
        for (const auto& entry : scheduler->states()) {
            const KeyScheduler::KeyState& state = entry.second;
            json.key(entry.first).beginObject().key("outcome").value(outcomeName(state.last.kind));
            json.key("message").value(clipped(state.last.message)).key("attempted");
            jsonTime(json, state.attempted);
            json.key("last_success");
            jsonTime(json, state.lastSuccess);
            json.key("failures").value(static_cast<long long>(state.failures)).key("next_attempt");
            jsonTime(json, state.retryAt);
            json.endObject();
        }
    }
    json.endObject().endObject();
    return json.str() + "\n";
}

void writeMetrics(const Repository* repository, const KeyScheduler* scheduler) {
    if (metricsFile.empty()) return;
    const boost::filesystem::path file(metricsFile);
    struct stat st;
    if (::stat(file.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    MetricsInput input;
    input.repository = repository;
    input.up = status.state != "stopped";
    input.restarts = status.restarts;
    input.handlerFailures = status.handlerFailures;
    if (scheduler) {
        for (const auto& entry : scheduler->states())
            input.updates[entry.first] = {entry.second.lastSuccess, entry.second.failures};
    }
    const int error = replaceFile(metricsFile, prometheusText(input), 0644);
    if (error && !metricsFailureSaid) {
        metricsFailureSaid = true;
        logMessage(LOG_WARNING,
                   "Cannot write the metrics file " + metricsFile + ": " + errorText(error));
    }
}

}  // namespace

ServiceStatus& serviceStatus() { return status; }

void setMetricsFile(const std::string& path) { metricsFile = path; }

void prepareStatusDirectory(uid_t uid, gid_t gid) {
    if (::geteuid() != 0) return;
    // Under /run only root creates; a directory that is there is taken over as it is unless it
    // is a link.
    if (::mkdir(QV_STATUS_DIR, 02750) != 0 && errno != EEXIST) return;
    const int fd = ::open(QV_STATUS_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, 02750) != 0) {
        // Without it the service runs without a status file; writing it says so.
    }
    ::close(fd);
}

void restartedWith(const std::string& message) {
    const DateTime now = get_current_time();
    status.started = now;
    try {
        boost::property_tree::ptree previous;
        boost::property_tree::read_json(kStatusFile, previous);
        if (previous.get<long long>("pid", 0) == ::getpid()) {
            const DateTime started = timeFromJsonText(previous.get<std::string>("started", ""));
            if (!started.is_special()) status.started = started;
            status.restarts = previous.get<long>("restarts", 0);
            status.handlerFailures = previous.get<long>("handler_failures", 0);
        }
    } catch (const std::exception&) {
        // No record of the image before: this restart is the first one known.
    }
    ++status.restarts;
    status.lastRestartMessage = message;
    status.lastRestartTime = now;
    status.state = "waiting";
    status.waitingUntil = now + boost::posix_time::seconds(QV_RESTART_DELAY);
    writeStatus(nullptr, nullptr);
}

void writeStatus(const Repository* repository, const KeyScheduler* scheduler) {
    const int error = replaceFile(kStatusFile, statusText(repository, scheduler), 0640);
    if (error && !statusFailureSaid) {
        statusFailureSaid = true;
        logMessage(LOG_WARNING, std::string("Cannot write the status file ") + kStatusFile + ": " +
                                    errorText(error));
    }
    writeMetrics(repository, scheduler);
}

}  // namespace key
}  // namespace velmora
