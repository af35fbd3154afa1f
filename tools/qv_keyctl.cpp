// qv-keyctl: the key repository from the command line, over the key library.
#include <XmlRpcCpp.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "key/account.h"
#include "key/errors.h"
#include "key/file_ops.h"
#include "key/handlers.h"
#include "key/json_writer.h"
#include "key/key_reader.h"
#include "key/key_update.h"
#include "key/lock_file.h"
#include "key/metrics.h"
#include "key/repository.h"
#include "key/settings.h"
#include "key/storable_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace {

using velmora::key::DateTime;
using velmora::key::JsonWriter;
using velmora::key::KeyPtr;
using velmora::key::Repository;
namespace xu = velmora::xmlrpc_util;

const char* const kProgram = "qv-keyctl";

// The operator's settings, read once at the start.
velmora::key::Settings settings;

class UsageError : public std::runtime_error {
  public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

struct Options {
    std::string repository = QV_DEFAULT_REPOSITORY;
    bool json = false;
    bool help = false;
    bool noBackup = false;
    bool all = false;
    bool dryRun = false;
    bool hasInstance = false;
    std::string instance;
    std::vector<std::string> args;  // the command and its operands
};

struct Command {
    const char* name;
    const char* synopsis;
    const char* description;
    bool reads;                    // accepts --json
    bool backups;                  // accepts --no-backup
    bool instance;                 // accepts --instance
    std::size_t minArgs, maxArgs;  // operands after the command word
    std::function<int(const Options&)> run;
};

// A message on one line: the library's messages may end in, or hold, line breaks.
std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string timeText(const DateTime& time) {
    if (time.is_pos_infinity()) return "never";
    if (time.is_neg_infinity()) return "instant";
    if (time.is_special()) return "not-a-date-time";
    std::string text = boost::posix_time::to_iso_extended_string(time);
    text[10] = ' ';
    return text;
}

std::string dateText(const velmora::key::Date& date) {
    if (date.is_pos_infinity()) return "never";
    if (date.is_neg_infinity()) return "instant";
    return boost::gregorian::to_iso_extended_string(date);
}

// "never", "instant", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", UTC.
DateTime parseTime(const std::string& text) {
    if (text == "never") return velmora::key::TIME_NEVER;
    if (text == "instant") return velmora::key::TIME_INSTANT;
    if (text.size() == 19 && (text[10] == ' ' || text[10] == 'T')) {
        std::string spaced = text;
        spaced[10] = ' ';
        try {
            const DateTime time = boost::posix_time::time_from_string(spaced);
            if (!time.is_special()) return time;
        } catch (const std::exception&) {
        }
    }
    throw UsageError("invalid time '" + text + "' (use YYYY-MM-DD HH:MM:SS, never or instant)");
}

// Bounded: a key document is never larger than the limit, and /dev/zero or an endless pipe
// ends at it.
std::string readDocument(const std::string& source) {
    if (source != "-") return velmora::key::readKeyDocumentFile(source);
    return velmora::key::readKeyDocument(0);
}

std::string escaped(const std::string& text) { return velmora::key::printableText(text, true); }

// Run by root, the tool does its repository work as the account that owns the repository, so
// that nothing root creates there belongs to root and no handler there runs as root.
void becomeRepositoryOwner(const Options& options) {
    static bool done = false;
    if (done || ::geteuid() != 0) return;
    done = true;
    const velmora::run::Identity owner =
        velmora::key::repositoryOwnerIdentity(boost::filesystem::path(options.repository));
    if (owner.uid != 0) velmora::key::takeIdentity(owner);
}

std::string sourceName(const std::string& source) {
    return source == "-" ? std::string() : boost::filesystem::path(source).filename().string();
}

// Opens the repository, refusing a directory that does not carry the repository header.
std::unique_ptr<Repository> openRepository(const Options& options, bool write) {
    becomeRepositoryOwner(options);
    std::unique_ptr<Repository> repository(new Repository());
    repository->setPath(options.repository);
    repository->read_info();
    repository->open(write);
    return repository;
}

void printHandlerWarnings(Repository& repository) {
    for (const auto& error : repository.getHandlerErrors())
        std::cerr << kProgram << ": warning: " << escaped(oneLine(error->what())) << "\n";
}

// The documents of "keys" that are not keys: said on standard error, never silently dropped.
void printSkippedDocuments(const Repository& repository) {
    for (const auto& skipped : repository.getSkippedDocuments())
        std::cerr << kProgram << ": warning: keys/" << escaped(skipped.first)
                  << " left out: " << escaped(oneLine(skipped.second)) << "\n";
}

bool indexOnly(const velmora::key::Key& key) {
    return dynamic_cast<const velmora::key::UnknownKey*>(&key) != nullptr;
}

int listKeys(const Options& options) {
    const auto repository = openRepository(options, false);
    printSkippedDocuments(*repository);
    const auto all = repository->getAllKeys();
    if (options.json) {
        JsonWriter json;
        json.beginArray();
        for (auto key = all.first; key != all.second; ++key) {
            json.beginObject()
                .key("id")
                .value(key->getId())
                .key("product")
                .value(key->getProduct())
                .key("file")
                .value(key->getFileName())
                .key("update_time")
                .value(timeText(repository->getActiveKeyUpdateTime(key->getId())))
                .key("instance")
                .value(key->getInstanceId())
                .key("index_only")
                .value(indexOnly(*key))
                .endObject();
        }
        std::cout << json.endArray().str() << "\n";
        return 0;
    }
    std::cout << "ID\tPRODUCT\tFILE\tUPDATE TIME\tINSTANCE\tSOURCE\n";
    for (auto key = all.first; key != all.second; ++key) {
        std::cout << key->getId() << "\t" << key->getProduct() << "\t" << key->getFileName() << "\t"
                  << timeText(repository->getActiveKeyUpdateTime(key->getId())) << "\t"
                  << key->getInstanceId() << "\t" << (indexOnly(*key) ? "index only" : "document")
                  << "\n";
    }
    return 0;
}

struct PropertyText {
    std::string type, value, encoding;
};

PropertyText describe(const velmora::key::KeyProperty& property) {
    const auto& value = property.getValue();
    PropertyText text{velmora::key::KeyProperty::displayName(value.which()), "", ""};
    if (const auto* number = boost::get<std::int64_t>(&value)) {
        text.value = std::to_string(*number);
    } else if (const bool* flag = boost::get<bool>(&value)) {
        text.value = *flag ? "true" : "false";
    } else if (const auto* date = boost::get<velmora::key::Date>(&value)) {
        text.value = dateText(*date);
    } else {
        const std::string& bytes = boost::get<std::string>(value);
        if (velmora::key::isPrintableText(bytes)) {
            text.value = bytes;
        } else {
            text.encoding = "base64";
            text.value = xu::encodeBase64(bytes);
            text.value.erase(std::remove(text.value.begin(), text.value.end(), '\n'),
                             text.value.end());
            text.value.erase(std::remove(text.value.begin(), text.value.end(), '\r'),
                             text.value.end());
        }
    }
    return text;
}

std::string joined(const std::vector<std::string>& items) {
    std::string result;
    for (const std::string& item : items) result += (result.empty() ? "" : ", ") + item;
    return result;
}

int showKey(const Options& options) {
    const auto repository = openRepository(options, false);
    const KeyPtr key = repository->getKeyById(options.args[1]);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"id", key->getId()},
        {"product", key->getProduct()},
        {"number", key->getNumber()},
        {"version", key->getVersion()},
        {"file", key->getFileName()},
        {"update_date", dateText(key->getUpdateDate())},
        {"update_time", timeText(repository->getActiveKeyUpdateTime(key->getId()))},
        {"update_ticket", key->getUpdateTicket()},
        {"managed_by", key->getManagedBy()},
        {"multiple", key->getMultiple() ? "true" : "false"},
        {"instance", key->getInstanceId()},
        {"key_type", key->getKeyType()},
        {"features", joined(key->getFeatures())},
        {"index_only", indexOnly(*key) ? "true" : "false"},
    };
    const auto properties = key->getAllProperties();
    if (options.json) {
        JsonWriter json;
        json.beginObject().key("fields").beginObject();
        for (const auto& field : fields) json.key(field.first).value(field.second);
        json.endObject().key("properties").beginArray();
        for (auto p = properties.first; p != properties.second; ++p) {
            const PropertyText text = describe(*p);
            json.beginObject()
                .key("namespace")
                .value(p->getNamespace())
                .key("name")
                .value(p->getName())
                .key("type")
                .value(text.type)
                .key("value")
                .value(text.value)
                .key("comment")
                .value(p->getComment());
            if (!text.encoding.empty()) json.key("encoding").value(text.encoding);
            json.endObject();
        }
        std::cout << json.endArray().endObject().str() << "\n";
        return 0;
    }
    for (const auto& field : fields) std::cout << field.first << ": " << field.second << "\n";
    std::cout << "properties:\n";
    for (auto p = properties.first; p != properties.second; ++p) {
        const PropertyText text = describe(*p);
        std::cout << "  " << p->getNamespace() << " " << p->getName() << " (" << text.type
                  << ") = " << (text.encoding.empty() ? "" : text.encoding + ":") << text.value
                  << "\n";
        if (!p->getComment().empty()) std::cout << "    # " << p->getComment() << "\n";
    }
    return 0;
}

std::string memberText(const XmlRpcValue& value) {
    switch (value.getType()) {
        case XMLRPC_TYPE_STRING:
            return value.getString();
        case XMLRPC_TYPE_DATETIME:
            return timeText(xu::time_from_xmlrpc(value));
        case XMLRPC_TYPE_INT:
            return std::to_string(value.getInt());
        case XMLRPC_TYPE_BOOL:
            return value.getBool() ? "true" : "false";
        default:
            return oneLine(xu::Serialize(value));
    }
}

std::string member(const XmlRpcValue& item, const std::string& name) {
    return item.structHasKey(name) ? memberText(item.structGetValue(name)) : std::string();
}

int listHistory(const Options& options) {
    const auto repository = openRepository(options, false);
    const std::size_t size = repository->getHistorySize();
    const char* const columns[] = {"key_number",     "key_product_name", "remove_time",
                                   "key_server_url", "filename",         "instance_id",
                                   "managed_by"};
    if (options.json) {
        JsonWriter json;
        json.beginArray();
        for (std::size_t i = 0; i < size; ++i) {
            const XmlRpcValue item = repository->get_history_item(i);
            json.beginObject().key("index").value(static_cast<long long>(i));
            for (const char* column : columns) json.key(column).value(member(item, column));
            json.endObject();
        }
        std::cout << json.endArray().str() << "\n";
        return 0;
    }
    std::cout << "N\tID\tPRODUCT\tREMOVED\tSERVER\tBACKUP\tINSTANCE\tMANAGED BY\n";
    for (std::size_t i = 0; i < size; ++i) {
        const XmlRpcValue item = repository->get_history_item(i);
        std::cout << i;
        for (const char* column : columns) std::cout << "\t" << member(item, column);
        std::cout << "\n";
    }
    return 0;
}

int showHistoryItem(const Options& options) {
    const auto repository = openRepository(options, false);
    const std::string& text = options.args[2];
    std::size_t index = 0;
    const bool number = !text.empty() &&
                        text.find_first_not_of("0123456789") == std::string::npos &&
                        text.size() < 10;
    if (number) index = static_cast<std::size_t>(std::stoul(text));
    if (!number || index >= repository->getHistorySize())
        throw std::runtime_error("No history item " + text);
    const XmlRpcValue item = repository->get_history_item(index);
    const std::string backup = repository->getHistoryItemData(index);
    const bool hasBackup = item.structHasKey("filename");
    std::vector<std::pair<std::string, std::string>> members;
    for (std::size_t m = 0; m < item.structSize(); ++m) {
        std::string name;
        XmlRpcValue value;
        item.structGetKeyAndValue(static_cast<int>(m), name, value);
        members.emplace_back(name, memberText(value));
    }
    if (options.json) {
        JsonWriter json;
        json.beginObject()
            .key("index")
            .value(static_cast<long long>(index))
            .key("item")
            .beginObject();
        for (const auto& m : members) json.key(m.first).value(m.second);
        json.endObject().key("backup");
        if (hasBackup) {
            json.value(backup);
        } else {
            json.null();
        }
        std::cout << json.endObject().str() << "\n";
        return 0;
    }
    for (const auto& m : members) std::cout << m.first << ": " << m.second << "\n";
    // The backup is a file the repository's owner can write: never raw to a terminal.
    std::cout << "backup copy:" << (hasBackup ? "\n" + escaped(backup) : std::string(" none\n"));
    if (hasBackup && !backup.empty() && backup.back() != '\n') std::cout << "\n";
    return 0;
}

int checkDocument(const Options& options) {
    const std::string& source = options.args[1];
    const KeyPtr key =
        velmora::key::KeyReader().fromString(readDocument(source), sourceName(source));
    velmora::key::requireUsableKeyId(*key);
    if (options.json) {
        JsonWriter json;
        json.beginObject()
            .key("valid")
            .value(true)
            .key("id")
            .value(key->getId())
            .key("product")
            .value(key->getProduct())
            .endObject();
        std::cout << json.str() << "\n";
    } else {
        std::cout << key->getId() << "\t" << key->getProduct() << "\n";
    }
    return 0;
}

int insertKey(const Options& options) {
    const std::string text = readDocument(options.args[1]);
    const KeyPtr key = velmora::key::KeyReader().fromString(text, "");
    becomeRepositoryOwner(options);
    Repository repository(options.repository, true);
    repository.insertKey(text, !options.noBackup, options.instance);
    std::cout << "inserted " << key->getId() << " (" << key->getProduct() << ")\n";
    printHandlerWarnings(repository);
    return 0;
}

int removeKey(const Options& options) {
    becomeRepositoryOwner(options);
    Repository repository(options.repository, true);
    repository.removeKey(options.args[1], !options.noBackup);
    std::cout << "removed " << options.args[1] << "\n";
    printHandlerWarnings(repository);
    return 0;
}

int replaceAll(const Options& options) {
    std::list<std::string> texts;
    for (std::size_t i = 1; i < options.args.size(); ++i)
        texts.push_back(readDocument(options.args[i]));
    becomeRepositoryOwner(options);
    Repository repository(options.repository, true);
    repository.replaceAllKeys(texts);
    std::cout << "replaced all keys: " << repository.getKeys().size() << " now\n";
    printHandlerWarnings(repository);
    return 0;
}

int setUpdateTime(const Options& options) {
    const DateTime time = parseTime(options.args[2]);
    becomeRepositoryOwner(options);
    Repository repository(options.repository, true);
    repository.modifyUpdateTime(options.args[1], time);
    std::cout << options.args[1] << " update time: "
              << timeText(repository.getActiveKeyUpdateTime(
                     repository.getKeyById(options.args[1])->getId()))
              << "\n";
    printHandlerWarnings(repository);
    return 0;
}

int cleanupHistory(const Options& options) {
    becomeRepositoryOwner(options);
    Repository repository(options.repository, true);
    repository.cleanupHistory(options.args[1]);
    std::cout << "cleaned history of " << options.args[1] << "\n";
    return 0;
}

// "2031-05-07T13:05:09Z" for JSON; null for a time that is not one.
void jsonTime(JsonWriter& json, const DateTime& time) {
    if (time.is_special()) {
        json.null();
    } else {
        json.value(boost::posix_time::to_iso_extended_string(time) + "Z");
    }
}

// One key's outcome on one line: "ID: updated to NEW, next check at T", "ID: current, next
// check at T", "ID: revoked: MESSAGE, next check at T", "ID: failed: REASON".
std::string outcomeLine(const velmora::key::UpdateOutcome& outcome) {
    using velmora::key::UpdateOutcome;
    const std::string next = ", next check at " + timeText(outcome.nextCheck);
    const std::string said = outcome.message.empty() ? std::string() : " (" + outcome.message + ")";
    std::string line = outcome.id + ": ";
    switch (outcome.kind) {
        case UpdateOutcome::Updated:
            return line + "updated to " + outcome.newId + next + said;
        case UpdateOutcome::Current:
            return line + "current" + next + said;
        case UpdateOutcome::Revoked:
            return line +
                   "revoked: " + (outcome.message.empty() ? "(no message)" : outcome.message) +
                   next;
        case UpdateOutcome::NoServer:
            return line + "skipped: names no key server";
        case UpdateOutcome::Failed:
            break;
    }
    return line + "failed: " + outcome.message;
}

std::vector<std::string> handlerNames(Repository& repository) {
    std::vector<std::string> names;
    for (const auto& handler : repository.getHandlers()) {
        if (const auto* programs = dynamic_cast<const velmora::key::Handlers*>(handler.get())) {
            for (const auto& program : programs->programs())
                names.push_back("restart/" + program.filename().string());
        }
    }
    return names;
}

int updateKeys(const Options& options) {
    if (options.all == (options.args.size() == 2))
        throw UsageError("usage: qv-keyctl update ID|--all [--dry-run]");
    becomeRepositoryOwner(options);
    // A dry run changes nothing, not even an index that an opening would repair.
    Repository repository(options.repository, !options.dryRun);
    std::vector<std::string> ids;
    if (options.all) {
        for (const KeyPtr& key : repository.getKeys()) {
            if (!indexOnly(*key)) ids.push_back(key->getId());
        }
    } else {
        ids.push_back(options.args[1]);
    }
    velmora::key::KeyServerOptions asking;
    asking.timeout = settings.keyServerTimeout;
    asking.caFile = settings.keyServerCaFile;
    const std::vector<std::string> handlers =
        options.dryRun ? handlerNames(repository) : std::vector<std::string>();
    std::vector<velmora::key::UpdateOutcome> outcomes;
    bool anyFailed = false;
    for (const std::string& id : ids) {
        outcomes.push_back(velmora::key::updateKey(repository, id, asking, options.dryRun));
        anyFailed = anyFailed || outcomes.back().kind == velmora::key::UpdateOutcome::Failed;
        if (options.json) continue;
        std::cout << escaped(oneLine(outcomeLine(outcomes.back()))) << "\n";
        for (const std::string& notice : outcomes.back().notices) {
            for (const std::string& handler : handlers)
                std::cout << "  would tell " << escaped(handler) << ": " << notice << "\n";
        }
    }
    if (options.json) {
        JsonWriter json;
        json.beginObject().key("dry_run").value(options.dryRun).key("keys").beginArray();
        for (const auto& outcome : outcomes) {
            json.beginObject()
                .key("id")
                .value(outcome.id)
                .key("outcome")
                .value(velmora::key::outcomeName(outcome.kind));
            json.key("new_id");
            if (outcome.newId.empty()) {
                json.null();
            } else {
                json.value(outcome.newId);
            }
            json.key("next_check");
            jsonTime(json, outcome.nextCheck);
            json.key("message").value(outcome.message).key("notices").beginArray();
            for (const std::string& notice : outcome.notices) json.value(notice);
            json.endArray().endObject();
        }
        json.endArray().key("handlers").beginArray();
        for (const std::string& handler : handlers) json.value(handler);
        std::cout << json.endArray().endObject().str() << "\n";
    }
    printHandlerWarnings(repository);
    return anyFailed ? 1 : 0;
}

// The program a process runs, as the kernel knows it.
// Empty when it cannot be read; `error` then holds why.
std::string programOf(int pid, int& error) {
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    error = n < 0 ? errno : 0;
    if (n < 0) return std::string();
    std::string program(buffer, static_cast<std::size_t>(n));
    // The running image of a daemon replaced by an upgrade.
    const std::string deleted = " (deleted)";
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.erase(program.size() - deleted.size());
    return program;
}

// The process holding the service's lock, 0 when none. Whoever owns the repository can make
// any process hold a lock on the file the lock path names, so before it is signalled the holder
// must be the installed daemon.
int servicePid(const Options& options) {
    const int pid = velmora::key::lockHolderPid(
        (boost::filesystem::path(options.repository) / "lock" / ".qv-engine-kv.lock").string());
    if (pid == 0) return 0;
    int error = 0;
    if (programOf(pid, error) == QV_DAEMON_PATH) return pid;
    // The service is not dumpable, so only root sees its program. For anyone else the kernel's
    // own checks bound what a signal from this tool can reach: the caller's own processes.
    if ((error == EACCES || error == EPERM) && ::geteuid() != 0) return pid;
    throw std::runtime_error("The process holding the service lock (pid " + std::to_string(pid) +
                             ") is not " QV_DAEMON_PATH);
}

// The service's status file when it belongs to the running service `pid`: its text and its
// parsed form; empty when there is none, or it is another's, or it cannot be read.
struct ServiceStatusFile {
    std::string text;
    boost::property_tree::ptree tree;
};
ServiceStatusFile readServiceStatus(int pid) {
    ServiceStatusFile status;
    if (!pid) return status;
    try {
        status.text = velmora::key::readFile(QV_STATUS_FILE);
        std::istringstream in(status.text);
        boost::property_tree::read_json(in, status.tree);
        if (status.tree.get<long long>("pid", 0) != pid) status = ServiceStatusFile();
    } catch (const std::exception&) {
        status = ServiceStatusFile();
    }
    return status;
}

// A time of the status file ("2031-05-07T13:05:09Z") as the tool shows times.
std::string statusTime(const boost::property_tree::ptree& tree, const std::string& path) {
    std::string text = tree.get<std::string>(path, "");
    if (text.size() == 20 && text[10] == 'T') {
        text[10] = ' ';
        text.pop_back();
    }
    return text.empty() || text == "null" ? "never" : text;
}

void printServiceStatus(int pid, const ServiceStatusFile& status) {
    if (!pid) {
        std::cout << "qv-engine-kv is not running\n";
        return;
    }
    std::cout << "qv-engine-kv is running (pid " << pid << ")\n";
    if (status.text.empty()) return;
    const auto& tree = status.tree;
    const std::string state = tree.get<std::string>("state", "");
    std::cout << "state: " << escaped(state);
    if (state == "waiting")
        std::cout << " after a fault until " << statusTime(tree, "waiting_until");
    std::cout << "\nstarted: " << statusTime(tree, "started") << "\n";
    std::cout << "restarts: " << tree.get<long>("restarts", 0) << "\n";
    if (tree.get_child_optional("last_restart.time"))
        std::cout << "last restart: " << statusTime(tree, "last_restart.time") << ": "
                  << escaped(oneLine(tree.get<std::string>("last_restart.message", ""))) << "\n";
    std::cout << "last re-read: " << statusTime(tree, "last_reread") << "\n";
    std::cout << "keys: " << escaped(tree.get<std::string>("keys", "")) << "\n";
    if (tree.get_child_optional("next_due.id"))
        std::cout << "next due: " << escaped(tree.get<std::string>("next_due.id", "")) << " at "
                  << statusTime(tree, "next_due.time") << "\n";
    std::cout << "handler failures: " << tree.get<long>("handler_failures", 0) << "\n";
    const auto updates = tree.get_child_optional("key_updates");
    if (!updates || updates->empty()) return;
    std::cout << "key updates:\n";
    for (const auto& entry : *updates) {
        const auto& key = entry.second;
        std::cout << "  " << escaped(entry.first) << ": "
                  << escaped(key.get<std::string>("outcome", "")) << " at "
                  << statusTime(key, "attempted");
        const std::string message = key.get<std::string>("message", "");
        if (!message.empty()) std::cout << ": " << escaped(oneLine(message));
        const long failures = key.get<long>("failures", 0);
        if (failures > 0)
            std::cout << " (" << failures << " failed, next attempt at "
                      << statusTime(key, "next_attempt") << ")";
        std::cout << "\n";
    }
}

int service(const Options& options) {
    const std::string& action = options.args[1];
    const int pid = servicePid(options);
    if (action == "status") {
        const ServiceStatusFile status = readServiceStatus(pid);
        if (options.json) {
            JsonWriter json;
            json.beginObject().key("running").value(pid != 0).key("pid");
            if (pid) {
                json.value(static_cast<long long>(pid));
            } else {
                json.null();
            }
            std::string text = json.key("status").null().endObject().str();
            // The service's own JSON, as it wrote it.
            if (!status.text.empty()) {
                std::string own = status.text;
                while (!own.empty() && own.back() == '\n') own.pop_back();
                text = text.substr(0, text.size() - 5) + own + "}";
            }
            std::cout << text << "\n";
        } else {
            printServiceStatus(pid, status);
        }
        // As systemctl status: 3 when the service does not run.
        return pid ? 0 : 3;
    }
    if (action == "reload") {
        if (options.json) throw UsageError("--json is not an option of 'service reload'");
        if (!pid) throw std::runtime_error("qv-engine-kv is not running");
        if (::kill(pid, SIGHUP) != 0) throw velmora::key::system_error("kill(SIGHUP)", errno);
        std::cout << "asked qv-engine-kv (pid " << pid << ") to re-read the repository\n";
        return 0;
    }
    throw UsageError("unknown service action '" + action + "' (status or reload)");
}

// The repository and the service in the Prometheus text format.
int metrics(const Options& options) {
    // The service is asked first: a non-dumpable process shows its program only to root, and
    // opening the repository may take the owner's identity.
    const int pid = servicePid(options);
    const ServiceStatusFile status = readServiceStatus(pid);
    const auto repository = openRepository(options, false);
    velmora::key::MetricsInput input;
    input.repository = repository.get();
    input.up = pid != 0;
    input.restarts = status.tree.get<long>("restarts", 0);
    input.handlerFailures = status.tree.get<long>("handler_failures", 0);
    if (const auto updates = status.tree.get_child_optional("key_updates")) {
        for (const auto& entry : *updates) {
            velmora::key::KeyUpdateFacts facts;
            const std::string success = entry.second.get<std::string>("last_success", "");
            if (success.size() == 20 && success.back() == 'Z') {
                try {
                    facts.lastSuccess =
                        boost::posix_time::from_iso_extended_string(success.substr(0, 19));
                } catch (const std::exception&) {
                }
            }
            facts.failures = entry.second.get<long>("failures", 0);
            input.updates[entry.first] = facts;
        }
    }
    std::cout << velmora::key::prometheusText(input);
    return 0;
}

int history(const Options& options) {
    if (options.args.size() == 1) return listHistory(options);
    if (options.args[1] != "show" || options.args.size() != 3)
        throw UsageError("usage: qv-keyctl history [show N]");
    return showHistoryItem(options);
}

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"list", "list", "List the active keys.", true, false, false, 0, 0, listKeys},
        {"show", "show ID", "Show a key's fields and properties.", true, false, false, 1, 1,
         showKey},
        {"history", "history [show N]", "List the removed keys, or show item N and its backup.",
         true, false, false, 0, 2, history},
        {"check", "check FILE|-",
         "Read a key document and print its id and product; changes "
         "nothing.",
         true, false, false, 1, 1, checkDocument},
        {"insert", "insert FILE|- [--instance ID] [--no-backup]",
         "Install a key, replacing a conflicting one.", false, true, true, 1, 1, insertKey},
        {"remove", "remove ID [--no-backup]", "Remove a key into the history.", false, true, false,
         1, 1, removeKey},
        {"replace-all", "replace-all FILE...",
         "Make the given documents the repository's only "
         "keys.",
         false, false, false, 1, 1000000, replaceAll},
        {"set-update-time", "set-update-time ID TIME",
         "Set when a key is next due (YYYY-MM-DD HH:MM:SS UTC, never, instant).", false, false,
         false, 2, 2, setUpdateTime},
        {"cleanup-history", "cleanup-history ADDRESS",
         "Drop backups of history items of one key server.", false, false, false, 1, 1,
         cleanupHistory},
        {"update", "update ID|--all [--dry-run]",
         "Ask the key servers for newer keys now and install them; --dry-run asks and shows "
         "what would change, changing nothing.",
         true, false, false, 0, 1, updateKeys},
        {"metrics", "metrics",
         "Print the keys (expiry, next update, update results) and the service's health in the "
         "Prometheus text format.",
         false, false, false, 0, 0, metrics},
        {"service", "service status|reload",
         "Show whether the service runs, or ask it to "
         "re-read the repository.",
         true, false, false, 1, 1, service},
    };
    return all;
}

void printHelp(const Command* command) {
    if (command) {
        std::cout << "Usage: qv-keyctl [--repository DIR] " << command->synopsis
                  << (command->reads ? " [--json]" : "") << "\n"
                  << command->description << "\n";
        return;
    }
    std::cout << "Usage: qv-keyctl [--repository DIR] COMMAND [ARGS] [--json]\n"
                 "The key repository (default " QV_DEFAULT_REPOSITORY
                 ") from the command line.\n"
                 "\nCommands:\n";
    for (const Command& c : commands())
        std::cout << "  " << c.synopsis << "\n      " << c.description << "\n";
    std::cout << "\nExit status: 0 success, 1 failure, 2 wrong usage.\n"
                 "Run 'qv-keyctl COMMAND --help' for one command.\n";
}

Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto valueOf = [&](const std::string& name) {
            if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0)
                return arg.substr(name.size() + 1);
            if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--all") {
            options.all = true;
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--no-backup") {
            options.noBackup = true;
        } else if (arg.compare(0, 12, "--repository") == 0) {
            options.repository = valueOf("--repository");
        } else if (arg.compare(0, 10, "--instance") == 0) {
            options.instance = valueOf("--instance");
            options.hasInstance = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option '" + arg + "'");
        } else {
            options.args.push_back(arg);
        }
    }
    return options;
}

const Command* findCommand(const std::string& name) {
    for (const Command& c : commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const Command* command = nullptr;
    try {
        settings = velmora::key::readSettings(QV_CONFIG_PATH);
        velmora::key::Handlers::setDefaultTimeLimit(settings.handlerTimeout);
        options = parseArguments(argc, argv);
        if (!options.args.empty()) {
            command = findCommand(options.args[0]);
            if (!command) throw UsageError("unknown command '" + options.args[0] + "'");
        }
        if (options.help) {
            printHelp(command);
            return 0;
        }
        if (!command) throw UsageError("no command given");
        const std::size_t operands = options.args.size() - 1;
        if (operands < command->minArgs || operands > command->maxArgs)
            throw UsageError(std::string("usage: qv-keyctl ") + command->synopsis);
        if (options.json && !command->reads)
            throw UsageError(std::string("--json is not an option of '") + command->name + "'");
        if (options.noBackup && !command->backups)
            throw UsageError(std::string("--no-backup is not an option of '") + command->name +
                             "'");
        if ((options.all || options.dryRun) && std::string(command->name) != "update")
            throw UsageError(std::string(options.all ? "--all" : "--dry-run") +
                             " is not an option of '" + command->name + "'");
        if (options.hasInstance && !command->instance)
            throw UsageError(std::string("--instance is not an option of '") + command->name + "'");
        return command->run(options);
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.what() << "\nTry 'qv-keyctl --help'.\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << oneLine(e.what()) << "\n";
        return 1;
    } catch (const XmlRpcFault& fault) {
        std::cerr << kProgram << ": " << oneLine(fault.getFaultString()) << "\n";
        return 1;
    }
}
