// The status file's writer and reader: the one place that names its fields.
#include "ops/status_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <stdexcept>

#include "key/errors.h"
#include "key/file_ops.h"
#include "ops/json_writer.h"

namespace velmora {
namespace key {

namespace {

// Converts a StatusFile to JSON text and back, and bounds a file before it is parsed. Both writers
// share writeKeyUpdates, so parseStatusFile can read either file. Here a special time becomes
// null, and readTime is the counterpart on the way back. readStatusFile works in a fixed order:
// open, checks on the open descriptor, bounded read, statusShapeProblem, parseStatusFile. The
// order matters because the parser recurses and allocates according to the text, so the size and
// shape tests have to come first.
void writeTime(JsonWriter& json, const DateTime& time) {
    if (time.is_special()) {
        json.null();
    } else {
        json.value(jsonTimeText(time));
    }
}

// The path may be dotted, as in "last_restart.time". A missing member arrives as empty text and a
// JSON null as the text "null", since a property tree keeps values as strings; reading back relies
// on timeFromJsonText taking both as no time.
DateTime readTime(const boost::property_tree::ptree& tree, const std::string& path) {
    return timeFromJsonText(tree.get<std::string>(path, ""));
}

}  // namespace

// The result is at most 515 bytes: up to 512 of the message and the three dots. A message of 513
// to 515 bytes that ends in "..." passes unchanged whether or not it was cut before.
std::string clippedMessage(const std::string& message) {
    if (message.size() <= kStatusMessageLimit) return message;
    // Cut before: read back and written again, it stays as it is.
    if (message.size() <= kStatusMessageLimit + 3 &&
        message.compare(message.size() - 3, 3, "...") == 0)
        return message;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so no character
    // is split. With 511 letters followed by C3 A9, message[512] is A9, end falls to 511, where C3
    // stops the loop, and both bytes go.
    std::size_t end = kStatusMessageLimit;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    return message.substr(0, end) + "...";
}

namespace {

// The "key_updates" member: one object per key.
void writeKeyUpdates(JsonWriter& json, const std::map<std::string, KeyUpdateStatus>& updates) {
    json.key("key_updates").beginObject();
    for (const auto& entry : updates) {
        const KeyUpdateStatus& update = entry.second;
        json.key(entry.first).beginObject().key("outcome").value(update.outcome);
        // The chain ends on a key because writeTime supplies only the value; nothing may be
        // written between the two.
        json.key("message").value(clippedMessage(update.message)).key("attempted");
        writeTime(json, update.attempted);
        json.key("last_success");
        writeTime(json, update.lastSuccess);
        json.key("failures").value(static_cast<long long>(update.failures)).key("next_attempt");
        writeTime(json, update.nextAttempt);
        json.endObject();
    }
    json.endObject();
}

}  // namespace

std::string statusFileText(const StatusFile& status) {
    JsonWriter json;
    json.beginObject()
        .key("pid")
        .value(status.pid)
        .key("version")
        .value(status.version)
        .key("repository")
        .value(status.repository)
        .key("written");
    writeTime(json, status.written);
    json.key("started");
    writeTime(json, status.started);
    json.key("state").value(status.state).key("waiting_until");
    writeTime(json, status.waitingUntil);
    json.key("restarts").value(static_cast<long long>(status.restarts)).key("last_restart");
    // The time decides for the whole object: a cause or message set without a real time is not
    // written.
    if (status.lastRestartTime.is_special()) {
        json.null();
    } else {
        json.beginObject().key("time");
        writeTime(json, status.lastRestartTime);
        json.key("cause").value(status.lastRestartCause);
        json.key("message").value(status.lastRestartMessage).endObject();
    }
    json.key("last_reread");
    writeTime(json, status.lastReread);
    json.key("handler_failures").value(static_cast<long long>(status.handlerFailures));
    json.key("keys").value(status.keys);
    json.key("unreadable_documents").value(status.unreadableDocuments);
    json.key("next_due");
    if (status.nextDueId.empty()) {
        json.null();
    } else {
        json.beginObject().key("id").value(status.nextDueId).key("time");
        // Tested before writeTime, which would turn negative infinity into null and make a key due
        // at once look like one without a time.
        if (status.nextDue.is_neg_infinity()) {
            json.value("instant");
        } else {
            writeTime(json, status.nextDue);
        }
        json.endObject();
    }
    writeKeyUpdates(json, status.keyUpdates);
    json.endObject();
    return json.str() + "\n";
}

std::string keyUpdatesFileText(const std::map<std::string, KeyUpdateStatus>& updates) {
    JsonWriter json;
    json.beginObject();
    writeKeyUpdates(json, updates);
    json.endObject();
    return json.str() + "\n";
}

StatusFile parseStatusFile(const std::string& text) {
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        // A sentence without its subject: readStatusFile puts the noun before it and the path
        // after it.
        throw std::runtime_error("is not valid JSON");
    }
    StatusFile status;
    // get with a default returns it for a missing member and also for text that does not convert,
    // so "pid":"x" gives 0 instead of an exception.
    status.pid = tree.get<long long>("pid", 0);
    status.version = tree.get<std::string>("version", "");
    status.repository = tree.get<std::string>("repository", "");
    status.written = readTime(tree, "written");
    status.started = readTime(tree, "started");
    status.state = tree.get<std::string>("state", "");
    status.waitingUntil = readTime(tree, "waiting_until");
    status.restarts = tree.get<long>("restarts", 0);
    // When last_restart is null it has no children, so the dotted paths find nothing and take
    // their defaults. The same holds for next_due below.
    status.lastRestartTime = readTime(tree, "last_restart.time");
    status.lastRestartCause = tree.get<std::string>("last_restart.cause", "");
    status.lastRestartMessage = tree.get<std::string>("last_restart.message", "");
    status.lastReread = readTime(tree, "last_reread");
    status.handlerFailures = tree.get<long>("handler_failures", 0);
    // A negative count is raised to 0. The LL suffix gives both arguments one type, which std::max
    // needs.
    status.keys = std::max(0LL, tree.get<long long>("keys", 0));
    status.unreadableDocuments = tree.get<long long>("unreadable_documents", 0);
    status.nextDueId = tree.get<std::string>("next_due.id", "");
    const std::string due = tree.get<std::string>("next_due.time", "");
    status.nextDue =
        due == "instant" ? DateTime(boost::posix_time::neg_infin) : timeFromJsonText(due);
    if (const auto updates = tree.get_child_optional("key_updates")) {
        // Walks the children instead of looking them up by path: an id such as "KEY.0001" holds a
        // dot, which a property tree path would take as a step down.
        for (const auto& entry : *updates) {
            const boost::property_tree::ptree& item = entry.second;
            KeyUpdateStatus& update = status.keyUpdates[entry.first];
            update.outcome = item.get<std::string>("outcome", "");
            update.message = item.get<std::string>("message", "");
            update.attempted = readTime(item, "attempted");
            update.lastSuccess = readTime(item, "last_success");
            update.failures = item.get<long>("failures", 0);
            update.nextAttempt = readTime(item, "next_attempt");
        }
    }
    return status;
}

std::string statusShapeProblem(const std::string& text) {
    int depth = 0;
    // Each opening bracket, comma and colon counts as one, which costs no parsing and comes out at
    // or slightly above the number of nodes. {"a":[1,2]} counts 4 for 4 nodes; {"a":1,"b":2}
    // counts 4 for 3.
    std::size_t values = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                // Eight open levels pass; the ninth is refused.
                if (++depth > kStatusDepthLimit) return "is nested too deeply";
                ++values;
                break;
            case '}':
            case ']':
                --depth;
                break;
            case ',':
            case ':':
                ++values;
                break;
            default:
                break;
        }
        if (values > kStatusValueLimit)
            return "holds more than " + std::to_string(kStatusValueLimit) + " values";
    }
    return std::string();
}

StatusFileReading readStatusFile(const std::string& path, std::optional<uid_t> owner,
                                 const std::string& ownerName, const std::string& noun) {
    StatusFileReading file;
    const auto cannotRead = [&](int error) {
        file.error = error;
        file.problem = "cannot read the " + noun + " " + path + ": " + errorText(error);
    };
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a link; that is
    // reported below as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Not written yet by a service that has just started.
        if (errno == ENOENT) return file;
        if (errno == ELOOP) {
            file.problem = noun + " is not a regular file: " + path;
        } else {
            cannotRead(errno);
        }
        return file;
    }
    FdCloser closer{fd};
    struct stat st;
    int readError = 0;
    // The checks ask the descriptor and not the path, so they hold for the very file that is read
    // afterwards. Content is read only once type and owner have passed.
    if (::fstat(fd, &st) != 0) {
        cannotRead(errno);
    } else if (!S_ISREG(st.st_mode)) {
        file.problem = noun + " is not a regular file: " + path;
    } else if (!owner || st.st_uid != *owner) {
        // The missing owner is tested first, since an empty optional must not be dereferenced.
        file.problem = noun + " is not owned by " + ownerName + ": " + path;
    } else if (static_cast<unsigned long long>(st.st_size) > kStatusFileLimit ||
               (file.text = readDescriptor(fd, kStatusFileLimit, &readError)).size() >
                   kStatusFileLimit) {
        // Reached in two ways: fstat already shows too many bytes, and nothing is read, or the
        // file has grown since and the read itself exceeds the limit.
        file.problem = noun + " is too large: " + path + " (limit " +
                       std::to_string(kStatusFileLimit) + " bytes)";
    } else if (readError) {
        cannotRead(readError);
    }
    const std::string shape = file.problem.empty() ? statusShapeProblem(file.text) : "";
    if (!shape.empty()) file.problem = noun + " " + shape + ": " + path;
    if (!file.problem.empty()) {
        // The text may already hold an oversized, partial or badly shaped read; a refused file
        // hands none of it on.
        file.text.clear();
        return file;
    }
    try {
        file.status = parseStatusFile(file.text);
    } catch (const std::exception& e) {
        // The reset also clears the problem, so the message has to be set after it.
        file = StatusFileReading();
        file.problem = noun + " " + e.what() + ": " + path;
    }
    return file;
}

}  // namespace key
}  // namespace velmora
