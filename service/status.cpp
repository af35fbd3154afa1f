// The service's status, metrics and key updates files: filled from its state, replaced whole.
#include "service/status.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <map>
#include <set>

#include "key/errors.h"
#include "key/file_ops.h"
#include "key/repository.h"
#include "ops/metrics.h"
#include "ops/service_files.h"
#include "ops/status_file.h"
#include "service/config.h"
#include "service/key_scheduler.h"
#include "service/report.h"
#include "service/service.h"
#include "update/key_update.h"

namespace velmora {
namespace key {

namespace {

ServiceStatus status;
std::string metricsFile;
bool statusFailureSaid = false;
bool metricsFailureSaid = false;
bool keyUpdatesFailureSaid = false;

const std::string kStatusFile = std::string(QV_STATUS_DIR) + "/" + kStatusFileName;
const std::string kKeyUpdatesFile = std::string(QV_STATE_DIR) + "/" + kKeyUpdatesFileName;

// Each key's last update result as the key updates file holds it: taken over at the start,
// then as last written. While the service has no scheduler (the restart delay) these are its
// results.
std::map<std::string, KeyUpdateStatus> savedUpdates;
std::string savedUpdatesText = keyUpdatesFileText({});

// The start of the names replaceFile gives the temporaries of `file`: ".NAME-" and six more.
std::string temporaryPrefix(const boost::filesystem::path& file) {
    return "." + file.filename().string() + "-";
}

// Removes what an image killed between writing a temporary for `file` and its rename left:
// those names, and nothing else.
void sweepTemporaries(const boost::filesystem::path& file) {
    const std::string prefix = temporaryPrefix(file);
    try {
        for (const boost::filesystem::path& entry : listDirectory(file.parent_path())) {
            const std::string name = entry.filename().string();
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
                removeFile(entry);
        }
    } catch (const std::exception&) {
        // An unreadable directory: the write says what is wrong with it.
    }
}

// Replaces one of the service's files, saying once in the log when that fails. True when it
// was written.
bool replaceServiceFile(const std::string& path, const std::string& text, mode_t mode,
                        const char* what, bool& failureSaid) {
    const boost::filesystem::path file(path);
    static std::set<std::string> swept;
    if (swept.insert(path).second) sweepTemporaries(file);
    try {
        replaceFile(file, text, temporaryPrefix(file) + "XXXXXX", mode);
        return true;
    } catch (const FilesystemError& e) {
        if (failureSaid) return false;
        failureSaid = true;
        const int error = e.getErrorNumber();
        logMessage(LOG_WARNING, std::string("Cannot write the ") + what + " " + path + ": " +
                                    (error ? errorText(error) : std::string(e.what())));
        return false;
    }
}

// Creates `path` when it is missing and gives it its owner and mode; a link in its place is
// left alone.
void prepareDirectory(const char* path, mode_t mode, uid_t uid, gid_t gid) {
    if (::mkdir(path, mode) != 0 && errno != EEXIST) return;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0) {
        // Without it the service runs without the directory's file; writing it says so.
    }
    ::close(fd);
}

StatusFile statusFile(const Repository* repository, const KeyScheduler* scheduler) {
    StatusFile file;
    file.pid = ::getpid();
    file.version = QV_VERSION;
    file.repository = QV_REPOSITORY_DIR;
    file.written = get_current_time();
    file.started = status.started;
    file.state = status.state;
    file.waitingUntil = status.waitingUntil;
    file.restarts = status.restarts;
    file.lastRestartTime = status.lastRestartTime;
    file.lastRestartCause = status.lastRestartCause;
    file.lastRestartMessage = status.lastRestartMessage;
    file.lastReread = status.lastReread;
    file.handlerFailures = status.handlerFailures;
    if (repository) {
        status.keys = static_cast<long long>(repository->getKeys().size());
        status.unreadableDocuments =
            static_cast<long long>(repository->getSkippedDocuments().size());
    }
    file.keys = status.keys;
    file.unreadableDocuments = status.unreadableDocuments;
    if (!scheduler) file.keyUpdates = savedUpdates;
    if (scheduler) {
        const auto due = scheduler->nextDue();
        file.nextDueId = due.first;
        file.nextDue = due.second;
        for (const auto& entry : scheduler->states()) {
            const KeyScheduler::KeyState& state = entry.second;
            KeyUpdateStatus& update = file.keyUpdates[entry.first];
            update.outcome = outcomeName(state.last.kind);
            update.message = state.last.message;
            update.attempted = state.attempted;
            update.lastSuccess = state.lastSuccess;
            update.failures = state.failures;
            update.nextAttempt = state.retryAt;
        }
    }
    return file;
}

void writeMetrics(const Repository* repository, const StatusFile& file) {
    if (metricsFile.empty()) return;
    const boost::filesystem::path path(metricsFile);
    struct stat st;
    if (::stat(path.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    MetricsInput input;
    input.repository = repository;
    input.up = status.state != "stopped";
    addServiceFacts(input, file);
    replaceServiceFile(metricsFile, prometheusText(input), 0644, "metrics file",
                       metricsFailureSaid);
}

}  // namespace

ServiceStatus& serviceStatus() { return status; }

void setMetricsFile(const std::string& path) { metricsFile = path; }

void prepareServiceDirectories(uid_t uid, gid_t gid, gid_t dataGid) {
    if (::geteuid() != 0) return;
    // Under /run and /var/lib only root creates; a directory that is there is taken over as it
    // is unless it is a link.
    prepareDirectory(QV_STATUS_DIR, 02750, uid, dataGid);
    prepareDirectory(QV_STATE_DIR, 0700, uid, gid);
}

void loadKeyUpdates() {
    // Read as the status file is read: bounded, never through a link, only the account's own.
    const StatusFileReading file =
        readStatusFile(kKeyUpdatesFile, ::geteuid(), "the service's account", "key updates file");
    if (!file.problem.empty()) {
        logMessage(LOG_WARNING,
                   "Cannot take over the last update results: " + file.problem +
                       " (each key's result starts afresh)",
                   {{"QV_KEY_UPDATES_FILE", kKeyUpdatesFile}});
        return;
    }
    savedUpdates = file.status.keyUpdates;
    savedUpdatesText = keyUpdatesFileText(savedUpdates);
}

void restoreKeyUpdates(KeyScheduler& scheduler) {
    for (const auto& entry : savedUpdates) {
        const KeyUpdateStatus& saved = entry.second;
        KeyScheduler::KeyState state;
        // A result of a kind this version does not know is not taken over.
        if (!outcomeKindNamed(saved.outcome, state.last.kind)) continue;
        state.last.id = entry.first;
        state.last.message = saved.message;
        state.attempted = saved.attempted;
        state.lastSuccess = saved.lastSuccess;
        // The account writes the file: counts and backoff within what the scheduler makes. A
        // backoff follows only a failure and never runs past a day from its attempt (the
        // longest a key server's Retry-After is heeded).
        state.failures = static_cast<int>(std::max(0L, std::min(saved.failures, 1000000L)));
        if (state.last.kind == UpdateOutcome::Failed && !saved.attempted.is_special() &&
            !saved.nextAttempt.is_special())
            state.retryAt =
                std::min(saved.nextAttempt, saved.attempted + boost::posix_time::hours(24));
        scheduler.restoreState(entry.first, state);
    }
}

void restartedWith(const std::string& message) {
    const DateTime now = get_current_time();
    status.started = now;
    try {
        // Read as any reader of the file does: the image before may have been made to write
        // anything into it.
        const StatusFile previous =
            readStatusFile(kStatusFile, ::geteuid(), "the service's account").status;
        if (previous.pid == ::getpid()) {
            if (!previous.started.is_special()) status.started = previous.started;
            status.restarts = previous.restarts;
            status.handlerFailures = previous.handlerFailures;
            // What the last reading found stays true while this image waits.
            status.keys = previous.keys;
            status.unreadableDocuments = previous.unreadableDocuments;
            status.lastReread = previous.lastReread;
        }
    } catch (const std::exception&) {
        // No record of the image before: this restart is the first one known.
    }
    ++status.restarts;
    status.lastRestartCause = faultInWords(message);
    status.lastRestartMessage = message;
    status.lastRestartTime = now;
    status.state = "waiting";
    status.waitingUntil = now + boost::posix_time::seconds(QV_RESTART_DELAY);
    writeStatus(nullptr, nullptr);
}

void writeStatus(const Repository* repository, const KeyScheduler* scheduler) {
    const StatusFile file = statusFile(repository, scheduler);
    replaceServiceFile(kStatusFile, statusFileText(file), 0640, "status file", statusFailureSaid);
    writeMetrics(repository, file);
    if (!scheduler) return;
    // Written when a result changed, so that a stop, a fault or a power loss never takes more
    // than the attempt under way.
    const std::string updatesText = keyUpdatesFileText(file.keyUpdates);
    if (updatesText == savedUpdatesText) return;
    if (replaceServiceFile(kKeyUpdatesFile, updatesText, 0600, "key updates file",
                           keyUpdatesFailureSaid)) {
        savedUpdates = file.keyUpdates;
        savedUpdatesText = updatesText;
    }
}

}  // namespace key
}  // namespace velmora
