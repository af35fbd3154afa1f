// qv-keyctl: the key repository from the command line, over the key library.
#include <XmlRpcCpp.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "key/account.h"
#include "key/directory.h"
#include "key/errors.h"
#include "key/file_ops.h"
#include "key/handlers.h"
#include "key/key_conflicts.h"
#include "key/key_reader.h"
#include "key/key_server_address.h"
#include "key/lock_file.h"
#include "key/repository.h"
#include "key/storable_text.h"
#include "ops/json_writer.h"
#include "ops/metrics.h"
#include "ops/service_files.h"
#include "ops/settings.h"
#include "ops/status_file.h"
#include "run/forkexec.h"
#include "tools/keyctl_output.h"
#include "update/key_update.h"
#include "xmlrpc/xmlrpc_util.h"

namespace {

using velmora::key::DateTime;
using velmora::key::JsonWriter;
using velmora::key::KeyPtr;
using velmora::key::Repository;
using velmora::tools::Cell;
using velmora::tools::Record;
namespace xu = velmora::xmlrpc_util;

// Starts each warning and error printed as text; errors in JSON go without it.
const char* const kProgram = "qv-keyctl";
// Keys expiring within this many days are marked.
const long kExpiringDays = 30;

// The type decides the exit status: main catches it before std::exception and returns 2 instead of
// 1. Commands throw it as well, for example parseTime for a malformed time, and do so before they
// open the repository for a change.
class UsageError : public std::runtime_error {
  public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// One set of options serves all commands. parseArguments fills it without regard to the command,
// and checkOptions then refuses those the chosen command does not list.
struct Options {
    // The weakest of three sources: a non-empty QV_REPOSITORY replaces it, and --repository
    // replaces both.
    std::string repository = QV_DEFAULT_REPOSITORY;
    bool json = false;
    bool help = false;
    bool version = false;
    bool noHeaders = false;
    bool showSecrets = false;
    bool noBackup = false;
    bool all = false;
    bool dryRun = false;
    // Kept apart from the value so that "--instance=" with nothing after it still counts as given
    // when checkOptions looks.
    bool hasInstance = false;
    std::string instance;
    // The command word is args[0], so operands start at args[1]. main compares their number with
    // the command's limits before it calls run, which is why commands with a fixed number of
    // operands index without a check.
    std::vector<std::string> args;  // the command and its operands
};

// One row of the table in commands(). The rows are initialised by position, so a new field or a
// changed order here has to be carried into every row.
struct Command {
    const char* name;
    const char* synopsis;
    const char* description;
    std::vector<const char*> options;  // the command's own options, beyond --json and --help
    // Both ends are inclusive. Where the range is wider than what makes sense, as with "history"
    // (0 to 2) or "update" (0 to 1), the command itself checks the combination.
    std::size_t minArgs, maxArgs;      // operands after the command word
    std::function<int(const Options&)> run;
};

// The operator's settings, read once at the start.
velmora::key::Settings settings;
// Warnings of the command: on standard error as text, in the result with --json.
std::vector<std::string> warnings;

// A message on one line: the library's messages may end in, or hold, line breaks.
std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The loop above has cut the trailing breaks; each one left inside becomes a space.
    // "bad\r\nworse\n" thus turns into "bad  worse", with two spaces.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Text from elsewhere (a handler's output, a file name) as it may be printed on a terminal.
std::string escaped(const std::string& text) { return velmora::key::printableText(text, true); }

// Only collects the text. It reaches the user when emit or a print function runs, so a warning has
// to be added before that call.
void warn(const std::string& text) { warnings.push_back(oneLine(text)); }

// Does nothing with --json, where the warnings are already part of the result and would otherwise
// be reported twice.
void printWarnings(const Options& options) {
    if (options.json) return;
    for (const std::string& warning : warnings)
        std::cerr << kProgram << ": warning: " << escaped(warning) << "\n";
}

// Descriptor 1 is standard output, so a redirected standard error does not matter here.
bool onTerminal() { return ::isatty(1) == 1; }
// An empty NO_COLOR counts as unset; any other value turns colours off even on a terminal.
bool colours() {
    const char* noColour = std::getenv("NO_COLOR");
    return onTerminal() && !(noColour && *noColour);
}

// Prints a result: the record as JSON (with the warnings), or its text.
void emit(const Options& options, Record record, const std::string& text) {
    // The record is taken by value, so adding the warnings leaves the caller's copy as it was.
    // They are copied at this moment, and printWarnings below stays silent for JSON.
    if (options.json) {
        record.add("warnings", Cell::strings(warnings));
        JsonWriter json;
        record.write(json);
        std::cout << json.str() << "\n";
    } else {
        std::cout << text;
    }
    printWarnings(options);
}

// "never", "instant", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", UTC; each field in range.
DateTime parseTime(const std::string& text) {
    // The two words stand for the library's special times and are matched exactly, in lower case.
    if (text == "never") return velmora::key::TIME_NEVER;
    if (text == "instant") return velmora::key::TIME_INSTANT;
    // Reads `count` digits as a decimal number, or gives -1 if one of the characters is not a
    // digit. It does not check the length, so it may be called only after the size of 19 has been
    // established.
    const auto digits = [&](std::size_t at, std::size_t count) {
        for (std::size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        }
        return std::stoi(text.substr(at, count));
    };
    // The size is tested first, which makes the fixed positions valid. In "2031-05-07T13:05:09"
    // the separators stand at 4, 7, 10, 13 and 16.
    if (text.size() == 19 && (text[10] == ' ' || text[10] == 'T') && text[4] == '-' &&
        text[7] == '-' && text[13] == ':' && text[16] == ':') {
        // The clock fields are checked by hand, as time_duration would carry an hour of 25 or a
        // minute of 70 over instead of refusing it. A -1 from a non-digit fails the lower bound,
        // and a second of 60 is refused.
        const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
        if (hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59) {
            try {
                // The date class checks the calendar: 2031-02-30 throws, and so does a -1 from a
                // non-digit. The empty handler lets control fall through to the usage error below,
                // so a bad date and a bad form read the same.
                const boost::gregorian::date day(digits(0, 4), digits(5, 2), digits(8, 2));
                return DateTime(day, boost::posix_time::time_duration(hour, minute, second));
            } catch (const std::exception&) {
            }
        }
    }
    throw UsageError("invalid time '" + text +
                     "' (use YYYY-MM-DD HH:MM:SS in UTC, never or instant)");
}

// A key document named on the command line ("-": standard input), read within the document
// limit; an error names the file and says why.
std::string readDocument(const std::string& source) {
    // Standard input is returned as it was read; the directory and emptiness checks below apply to
    // named files.
    if (source == "-") {
        try {
            return velmora::key::readKeyDocument(0);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("standard input: ") + e.what());
        }
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw velmora::key::FilesystemError("Cannot open file", source, errno);
    // Closes the descriptor on every way out from here, the exceptions included.
    const velmora::key::FdCloser file{fd};
    // Opening a directory for reading succeeds, so it has to be told apart here to get an error
    // that says what is wrong.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw std::runtime_error(source + ": is a directory, not a key document");
    std::string text;
    try {
        text = velmora::key::readKeyDocument(fd);
    } catch (const std::exception& e) {
        throw std::runtime_error(source + ": " + e.what());
    }
    // A file of nothing but blanks and line breaks counts as empty and gets this message instead
    // of a parser's complaint.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw std::runtime_error(source + ": the file is empty");
    return text;
}

// The reader is given the bare file name: "/tmp/a.xml" becomes "a.xml", and standard input becomes
// an empty name.
std::string sourceName(const std::string& source) {
    return source == "-" ? std::string() : boost::filesystem::path(source).filename().string();
}

// Reads a key from `source`; a reader's error names the file and, where the reader stopped at
// a property, that property and its value.
KeyPtr readKey(const std::string& source, const std::string& text) {
    try {
        const KeyPtr key = velmora::key::KeyReader().fromString(text, sourceName(source));
        // Kept inside the try block so that an unusable id is reported with the file's name, like
        // any error of the reader.
        velmora::key::requireUsableKeyId(*key);
        return key;
    } catch (const std::exception& e) {
        // Tells at which property the reader stopped. An empty name means that the error belongs
        // to no property, and then only the exception's own words follow the source.
        const auto& failure = velmora::key::lastPropertyFailure();
        std::string message = (source == "-" ? std::string("standard input") : source) + ": ";
        if (!failure.name.empty()) message += failure.name + ": ";
        // This case must come before the general one, which adds the exception's words and the
        // value to the message.
        if (velmora::key::isUpdateTicketProperty(failure.name)) {
            // The reader's words may repeat the value: the update ticket.
            message += "not a valid value (not shown: it is the update ticket)";
        } else if (failure.name == "lim_date" || failure.name == "license_update_date") {
            // The library's words ("boost::bad_get…", "…1400..10000") name neither the form
            // nor the bounds the format really has.
            message +=
                "not a date YYYYMMDD from 14000101 to 99991231, 0 (instant) or above "
                "20350000 (never)";
            if (!failure.value.empty()) message += " (" + failure.value + ")";
        } else {
            message += oneLine(e.what());
            if (!failure.name.empty() && !failure.value.empty())
                message += " (" + failure.value + ")";
        }
        throw std::runtime_error(message);
    }
}

// Run by root, the tool does its repository work as the account that owns the repository, so
// that nothing root creates there belongs to root and no handler there runs as root.
void becomeRepositoryOwner(const Options& options) {
    // Several functions call this one on the way to the same repository. The flag makes the first
    // call decide, so later ones return at once, as they do for a caller who is not root.
    static bool done = false;
    if (done || ::geteuid() != 0) return;
    done = true;
    // The owner is looked up while the process is still root. Anything that needs root's view,
    // such as reading a document only root can read or the service's program, therefore has to
    // happen before the first call.
    const velmora::run::Identity owner =
        velmora::key::repositoryOwnerIdentity(boost::filesystem::path(options.repository));
    // A repository that root owns leaves the process as it is.
    if (owner.uid != 0) velmora::key::takeIdentity(owner);
}

// Opens the repository, refusing a directory that does not carry the repository header.
std::unique_ptr<Repository> openRepository(const Options& options, bool write) {
    // Comes first, so that opening, and whatever opening may write, is already done as the owner.
    becomeRepositoryOwner(options);
    std::unique_ptr<Repository> repository(new Repository());
    repository->setPath(options.repository);
    // The header is read before the open, so a directory that is not a repository is refused
    // before open can act on it.
    repository->read_info();
    repository->open(write);
    return repository;
}

// Opens for writing through the constructor. The commands that change keys read and check their
// operands before they call this, so bad input leaves the repository unopened.
std::unique_ptr<Repository> openForChange(const Options& options) {
    becomeRepositoryOwner(options);
    return std::unique_ptr<Repository>(new Repository(options.repository, true));
}

// To be called after a change and before the result is printed. A handler's failure becomes a
// warning and leaves the command's exit status alone.
void collectHandlerWarnings(Repository& repository) {
    for (const auto& error : repository.getHandlerErrors()) warn(error->what());
    // Emptied so that a second collection from the same repository would not repeat these
    // failures.
    repository.getHandlerErrors().clear();
}

// The documents of "keys" that are not keys: warned about, never silently dropped.
void collectSkippedDocuments(const Repository& repository) {
    for (const auto& skipped : repository.getSkippedDocuments())
        warn("keys/" + skipped.first + " left out: " + skipped.second);
}

// Recognises by its type a key the repository knows from its index without having the document.
// Such keys are listed with the source "index" and left out of "update --all".
bool indexOnly(const velmora::key::Key& key) {
    return dynamic_cast<const velmora::key::UnknownKey*>(&key) != nullptr;
}

// The UTC day, in keeping with the UTC times the tool reads and shows, so a key's state does not
// depend on the local time zone.
velmora::key::Date today() { return boost::gregorian::day_clock::universal_day(); }

// The expiry fields of a key: expires, days_left, state ("ok", "expiring", "expired").
void addExpiry(Record& record, const velmora::key::Key& key) {
    const velmora::key::Date expiry = velmora::key::expirationDate(key);
    Cell days, state = Cell::string("ok");
    // An expiry of minus infinity has no day to count from, so the key is expired while days_left
    // stays empty.
    if (expiry.is_neg_infinity()) {
        state = Cell::string("expired").marked("\033[31m");
    } else if (!expiry.is_special()) {
        // Whole days, counted from today's UTC date. A key that expires today has 0 left and is
        // "expiring", as is one with 30; 31 gives "ok" and -1 gives "expired".
        const long left = (expiry - today()).days();
        days = Cell::number(left);
        if (left < 0) {
            state = Cell::string("expired").marked("\033[31m");
        } else if (left <= kExpiringDays) {
            state = Cell::string("expiring").marked("\033[33m");
        }
    }
    // No expiration date: "never" as text, null in JSON.
    record.add("expires",
               expiry.is_not_a_date() ? Cell::date(velmora::key::NEVER) : Cell::date(expiry));
    // Stays an empty cell for the special dates, where no number of days can be given.
    record.add("days_left", days);
    record.add("state", state);
}

// Warns about a key that has expired.
void warnIfExpired(const std::string& source, const velmora::key::Key& key) {
    // Uses the same boundary as addExpiry: a key whose last day is today has not expired. The date
    // is left out of the message when it is minus infinity, and the source when it is standard
    // input.
    const velmora::key::Date expiry = velmora::key::expirationDate(key);
    if (expiry.is_neg_infinity() || (!expiry.is_special() && expiry < today()))
        warn((source.empty() || source == "-" ? std::string() : source + ": ") + "key " +
             key.getId() + " has expired" +
             (expiry.is_special()
                  ? std::string()
                  : " (on " + boost::gregorian::to_iso_extended_string(expiry) + ")"));
}

// The fields shared by "list" and "show". The next update comes from the repository rather than
// from the key's document, because set-update-time changes it there.
Record keyRow(const Repository& repository, const velmora::key::Key& key) {
    Record row;
    row.add("id", Cell::string(key.getId())).add("product", Cell::string(key.getProduct()));
    addExpiry(row, key);
    row.add("next_update", Cell::time(repository.getActiveKeyUpdateTime(key.getId())))
        .add("instance", Cell::optional(key.getInstanceId()))
        .add("file", Cell::optional(key.getFileName()))
        .add("source", Cell::string(indexOnly(key) ? "index" : "document"));
    return row;
}

// Shared by the list commands. Because it writes the warnings itself, callers must not call
// printWarnings afterwards.
void printTable(const Options& options, const std::vector<Record>& rows,
                const std::vector<std::string>& columns) {
    if (options.json) {
        std::cout << velmora::tools::tableJson(rows) << "\n";
    } else {
        std::cout << velmora::tools::tableText(rows, columns, !options.noHeaders, onTerminal(),
                                               colours());
    }
    // A table has no place for them: on standard error, also with --json.
    for (const std::string& warning : warnings)
        std::cerr << kProgram << ": warning: " << escaped(warning) << "\n";
}

int listKeys(const Options& options) {
    const auto repository = openRepository(options, false);
    // Has to run before printTable, which prints the warnings collected so far.
    collectSkippedDocuments(*repository);
    std::vector<Record> rows;
    for (const KeyPtr& key : repository->getKeys()) rows.push_back(keyRow(*repository, *key));
    printTable(options, rows,
               {"id", "product", "expires", "days_left", "state", "next_update", "instance", "file",
                "source"});
    return 0;
}

// A property's value with its JSON type; binary or unprintable text as base64.
Cell propertyValue(const velmora::key::KeyProperty& property, std::string& encoding) {
    // The pointer form of boost::get gives null for another type, so the tests can run in a row.
    // What remains must be a string: the reference form used for it throws on anything else.
    const auto& value = property.getValue();
    if (const auto* number = boost::get<std::int64_t>(&value))
        return Cell::number(static_cast<long long>(*number));
    if (const bool* flag = boost::get<bool>(&value)) return Cell::boolean(*flag);
    if (const auto* date = boost::get<velmora::key::Date>(&value)) return Cell::date(*date);
    // A string that can be printed is shown as it is, and `encoding` is left untouched; callers
    // therefore pass an empty one.
    const std::string& bytes = boost::get<std::string>(value);
    if (velmora::key::isPrintableText(bytes)) return Cell::string(bytes);
    // Tells the caller that the text is encoded. The encoder's line breaks are then removed, so
    // the value stays on one line.
    encoding = "base64";
    std::string text = xu::encodeBase64(bytes);
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }),
        text.end());
    return Cell::string(text);
}

// Decided by the property's name. showKey asks it for each property, because the ticket occurs
// both as a field of the key and in the property list.
bool isSecretProperty(const velmora::key::KeyProperty& property) {
    return velmora::key::isUpdateTicketProperty(property.getName());
}

const char kHidden[] = "(hidden; --show-secrets shows it)";

// The update ticket can leave through two doors, the record's field and the property of that name,
// in text as well as in JSON. A change to the output has to keep all four behind --show-secrets.
int showKey(const Options& options) {
    const auto repository = openRepository(options, false);
    const KeyPtr key = repository->getKeyById(options.args[1]);
    // Starts from the row "list" shows and adds the fields that need a single key.
    Record record = keyRow(*repository, *key);
    record.add("number", Cell::string(key->getNumber()))
        .add("version", Cell::string(key->getVersion()))
        .add("update_date", Cell::date(key->getUpdateDate()))
        .add("update_ticket", options.showSecrets
                                  ? Cell::string(key->getUpdateTicket())
                                  : Cell::optional(key->getUpdateTicket().empty() ? "" : kHidden))
        .add("managed_by", Cell::optional(key->getManagedBy()))
        .add("multiple", Cell::boolean(key->getMultiple()))
        .add("key_type", Cell::optional(key->getKeyType()))
        .add("features", Cell::strings(key->getFeatures()))
        .add("key_server", Cell::optional(velmora::key::keyServerUrl(*key, "")));
    const auto properties = key->getAllProperties();
    // The object is written field by field instead of through the record, since a nested array of
    // properties follows the plain fields.
    if (options.json) {
        JsonWriter json;
        json.beginObject();
        for (const auto& field : record.fields()) {
            // The cell may hold the sentence for people that stands in for the ticket; JSON gets
            // null instead, the same as for a key without a ticket.
            if (field.first == "update_ticket" && !options.showSecrets) {
                json.key(field.first).null();
                continue;
            }
            json.key(field.first);
            field.second.write(json);
        }
        json.key("properties").beginArray();
        for (auto p = properties.first; p != properties.second; ++p) {
            std::string encoding;
            Record property;
            property.add("namespace", Cell::string(p->getNamespace()))
                .add("name", Cell::string(p->getName()))
                .add("type",
                     Cell::string(velmora::key::KeyProperty::displayName(p->getValue().which())));
            // Checked before propertyValue runs, so the ticket is not even converted. The entry
            // keeps its name and type, with an empty value.
            if (isSecretProperty(*p) && !options.showSecrets) {
                property.add("value", Cell());
            } else {
                property.add("value", propertyValue(*p, encoding));
            }
            property.add("encoding", Cell::optional(encoding))
                .add("comment", Cell::optional(p->getComment()));
            property.write(json);
        }
        std::cout << json.endArray().endObject().str() << "\n";
        return 0;
    }
    // The record's text comes from a key document, so it is escaped before it reaches a terminal.
    std::cout << escaped(record.text()) << "properties:\n";
    for (auto p = properties.first; p != properties.second; ++p) {
        std::string encoding;
        const std::string value = isSecretProperty(*p) && !options.showSecrets
                                      ? std::string(kHidden)
                                      : propertyValue(*p, encoding).text();
        // An encoded value is marked by its prefix, as in "= base64:AAEC", so it cannot be
        // mistaken for the text itself.
        std::cout << "  " << p->getNamespace() << " " << escaped(p->getName()) << " ("
                  << velmora::key::KeyProperty::displayName(p->getValue().which())
                  << ") = " << (encoding.empty() ? "" : encoding + ":") << escaped(value) << "\n";
        if (!p->getComment().empty()) std::cout << "    # " << escaped(p->getComment()) << "\n";
    }
    return 0;
}

// Turns one member of a history item into a cell by its XML-RPC type. A missing member gives an
// empty cell, so items that lack a field can still be listed.
Cell memberCell(const XmlRpcValue& item, const std::string& name) {
    if (!item.structHasKey(name)) return Cell();
    const XmlRpcValue value = item.structGetValue(name);
    switch (value.getType()) {
        case XMLRPC_TYPE_STRING:
            return Cell::optional(value.getString());
        case XMLRPC_TYPE_DATETIME:
            return Cell::time(xu::time_from_xmlrpc(value));
        case XMLRPC_TYPE_INT:
            return Cell::number(value.getInt());
        case XMLRPC_TYPE_BOOL:
            return Cell::boolean(value.getBool());
        default:
            // Any other type is shown in its serialised XML form, drawn onto one line to fit a
            // table row.
            return Cell::string(oneLine(xu::Serialize(value)));
    }
}

// Builds the row from the raw history struct. "backup" says whether the item names a backup file;
// it does not look for the file itself.
Record historyRow(const Repository& repository, std::size_t index) {
    const XmlRpcValue item = repository.get_history_item(index);
    Record row;
    row.add("index", Cell::number(static_cast<long long>(index)))
        .add("id", memberCell(item, Repository::KEY_NUMBER))
        .add("product", memberCell(item, Repository::KEY_PRODUCT_NAME))
        .add("removed", memberCell(item, "remove_time"))
        .add("server", memberCell(item, Repository::KEY_KA_URL))
        .add("backup", Cell::boolean(item.structHasKey("filename")))
        .add("instance", memberCell(item, Repository::KEY_INSTANCE_ID))
        .add("managed_by", memberCell(item, Repository::KEY_MANAGED_BY));
    return row;
}

int listHistory(const Options& options) {
    const auto repository = openRepository(options, false);
    std::vector<Record> rows;
    // The position printed here is the number that "history show" accepts. It shifts when a
    // further key is removed, because 0 is the newest.
    for (std::size_t i = 0; i < repository->getHistorySize(); ++i)
        rows.push_back(historyRow(*repository, i));
    printTable(options, rows,
               {"index", "id", "product", "removed", "server", "backup", "instance", "managed_by"});
    return 0;
}

// A history item by position (0 is the newest) or by key id (its newest item).
std::size_t historyIndex(const Repository& repository, const std::string& text) {
    // Text made of one to nine digits is a position, anything else an id. The length limit keeps
    // std::stoul within range.
    const std::size_t size = repository.getHistorySize();
    if (!text.empty() && text.size() < 10 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
        const std::size_t index = static_cast<std::size_t>(std::stoul(text));
        // A position past the end falls through to the error and is not tried as an id: "12" with
        // three items gives "No history item 12".
        if (index < size) return index;
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            const XmlRpcValue item = repository.get_history_item(i);
            // The first match wins, which is the newest item of that id as 0 is the newest. Both
            // ids go through withoutDots, so differences it removes do not matter.
            if (item.structHasKey(Repository::KEY_NUMBER) &&
                velmora::key::withoutDots(
                    item.structGetValue(Repository::KEY_NUMBER).getString()) ==
                    velmora::key::withoutDots(text))
                return i;
        }
    }
    throw std::runtime_error("No history item " + text);
}

int showHistoryItem(const Options& options) {
    const auto repository = openRepository(options, false);
    const std::size_t index = historyIndex(*repository, options.args[2]);
    Record record = historyRow(*repository, index);
    const XmlRpcValue item = repository->get_history_item(index);
    const bool hasBackup = item.structHasKey("filename");
    // The backup copy holds the removed key's update ticket: shown only when asked for.
    const bool shown = hasBackup && options.showSecrets;
    // The copy is not fetched at all unless it will be shown, which keeps the ticket out of
    // everything below.
    const std::string backup = shown ? repository->getHistoryItemData(index) : std::string();
    if (options.json) {
        // An empty cell covers both a withheld copy and a missing one; the "backup" field of the
        // row tells them apart.
        record.add("backup_copy", shown ? Cell::string(backup) : Cell());
        JsonWriter json;
        record.write(json);
        std::cout << json.str() << "\n";
        return 0;
    }
    // The backup is a file the repository's owner can write: never raw to a terminal.
    std::cout << escaped(record.text()) << "backup copy:"
              << (shown       ? "\n" + escaped(backup)
                  : hasBackup ? std::string(" kept (it holds the update ticket: --show-secrets "
                                            "shows it)\n")
                              : std::string(" none\n"));
    // Ends the output with a line break when the copy does not bring one.
    if (shown && !backup.empty() && backup.back() != '\n') std::cout << "\n";
    return 0;
}

int checkDocument(const Options& options) {
    const std::string& source = options.args[1];
    // Reads and parses without opening a repository, so any document can be checked. An invalid
    // one ends in an exception, hence "valid" is only ever printed as true.
    const KeyPtr key = readKey(source, readDocument(source));
    warnIfExpired(source, *key);
    Record record;
    record.add("valid", Cell::boolean(true))
        .add("id", Cell::string(key->getId()))
        .add("product", Cell::string(key->getProduct()));
    addExpiry(record, *key);
    emit(options, record, key->getId() + "\t" + key->getProduct() + "\n");
    return 0;
}

int insertKey(const Options& options) {
    const std::string& source = options.args[1];
    // The document is read before openForChange may give up root, so root can install a file that
    // the repository's owner cannot read.
    const std::string text = readDocument(source);
    const KeyPtr key = readKey(source, text);
    // An expired key is still installed; the warning is all that happens.
    warnIfExpired(source, *key);
    const auto repository = openForChange(options);
    std::string replaced;
    // Finds out beforehand which key will give way, because after the insertion it is gone from
    // the list. The search stops at the first conflict, so the result names at most one key.
    for (const KeyPtr& existing : repository->getKeys()) {
        if (velmora::key::isKeyConflicts(*existing, *key, false)) {
            replaced = existing->getId();
            break;
        }
    }
    // Passes on the text as it was read, not a form rebuilt from the parsed key.
    repository->insertKey(text, !options.noBackup, options.instance);
    collectHandlerWarnings(*repository);
    Record record;
    record.add("result", Cell::string("inserted"))
        .add("id", Cell::string(key->getId()))
        .add("product", Cell::string(key->getProduct()))
        .add("replaced", Cell::optional(replaced));
    emit(options, record,
         "inserted " + key->getId() + " (" + key->getProduct() + ")" +
             (replaced.empty() ? "" : ", replacing " + replaced) + "\n");
    return 0;
}

// The result repeats the id as it was typed. By the time it is printed the key has left the
// repository, so there is no key to take it from.
int removeKey(const Options& options) {
    const auto repository = openForChange(options);
    repository->removeKey(options.args[1], !options.noBackup);
    collectHandlerWarnings(*repository);
    Record record;
    record.add("result", Cell::string("removed")).add("id", Cell::string(options.args[1]));
    emit(options, record, "removed " + options.args[1] + "\n");
    return 0;
}

int replaceAll(const Options& options) {
    std::list<std::string> texts;
    for (std::size_t i = 1; i < options.args.size(); ++i) {
        texts.push_back(readDocument(options.args[i]));
        // The parsed key serves to check the document and its expiry. Since this happens for each
        // file before the repository is opened, one bad file among several stops the command with
        // nothing replaced.
        warnIfExpired(options.args[i], *readKey(options.args[i], texts.back()));
    }
    const auto repository = openForChange(options);
    repository->replaceAllKeys(texts);
    collectHandlerWarnings(*repository);
    // Counted from the repository after the change, so it says what is there now and not how many
    // files were named.
    const long long count = static_cast<long long>(repository->getKeys().size());
    Record record;
    record.add("result", Cell::string("replaced")).add("keys", Cell::number(count));
    emit(options, record, "replaced all keys: " + std::to_string(count) + " now\n");
    return 0;
}

int setUpdateTime(const Options& options) {
    // Parsed first, so a malformed time ends as wrong usage before the repository is opened.
    const DateTime requested = parseTime(options.args[2]);
    const auto repository = openForChange(options);
    repository->modifyUpdateTime(options.args[1], requested);
    collectHandlerWarnings(*repository);
    const KeyPtr key = repository->getKeyById(options.args[1]);
    // Read back instead of assumed: the repository may store another time than the one asked for,
    // and the result reports what was stored.
    const DateTime written = repository->getActiveKeyUpdateTime(key->getId());
    // Example: with an update date of 2031-05-07, a request for 2031-01-01 is stored as the later
    // date, so the two differ and the warning names that date.
    const bool moved = written != requested;
    if (moved)
        warn("the time was moved onto the key's update date " +
             Cell::date(key->getUpdateDate()).text() + ": a key is never due before it");
    Record record;
    record.add("result", Cell::string("rescheduled"))
        .add("id", Cell::string(key->getId()))
        .add("next_update", Cell::time(written))
        .add("moved", Cell::boolean(moved));
    emit(options, record, key->getId() + " update time: " + Cell::time(written).text() + "\n");
    return 0;
}

int cleanupHistory(const Options& options) {
    const std::string& address = options.args[1];
    // Checked before the repository is opened, so a mistyped address is wrong usage and not a
    // cleanup that matches nothing.
    if (!velmora::key::isKeyServerAddress(address))
        throw UsageError("not a key server address: '" + address +
                         "' (use scheme://host[:port][/path])");
    const auto repository = openForChange(options);
    // Counted before the cleanup, which drops the very backup copies being counted. Items of that
    // server that had no copy do not add to the number.
    long long cleaned = 0;
    for (std::size_t i = 0; i < repository->getHistorySize(); ++i) {
        const XmlRpcValue item = repository->get_history_item(i);
        if (velmora::key::sameKeyServer(repository->getHistoryItemKaUrl(i), address) &&
            item.structHasKey("filename"))
            ++cleaned;
    }
    repository->cleanupHistory(address);
    Record record;
    record.add("result", Cell::string("cleaned"))
        .add("server", Cell::string(address))
        .add("items", Cell::number(cleaned));
    emit(options, record,
         "cleaned " + std::to_string(cleaned) + " history item" + (cleaned == 1 ? "" : "s") +
             " of " + address + " (backup copies and instance files dropped)\n");
    return 0;
}

// One key's outcome on one line: "ID: updated to NEW, next check at T", "ID: current, next
// check at T", "ID: revoked: MESSAGE, next check at T", "ID: failed: REASON".
std::string outcomeLine(const velmora::key::UpdateOutcome& outcome) {
    using velmora::key::UpdateOutcome;
    // Prepared for the three answers that carry a next check. The skipped and failed lines do not
    // use it.
    const std::string next = ", next check at " + Cell::time(outcome.nextCheck).text();
    const std::string said = outcome.message.empty() ? std::string() : " (" + outcome.message + ")";
    std::string line = outcome.id + ": ";
    // Example: A.1.0001 with the new id A.1.0002 gives "A.1.0001: updated to A.1.0002, next check
    // at ...", and a message from the server follows in brackets. For a revoked key the message
    // stands before the time instead.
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
            // Leaves the switch for the return below, so a kind the switch does not name would
            // also be reported as failed.
            break;
    }
    return line + "failed: " + outcome.message;
}

// The names a dry run reports, in the order the repository holds them and each with the directory
// in front.
std::vector<std::string> handlerNames(Repository& repository) {
    std::vector<std::string> names;
    for (const auto& handler : repository.getHandlers()) {
        // The repository may hold handlers of other types. Those have no programs in a directory
        // to name and are passed over.
        if (const auto* programs = dynamic_cast<const velmora::key::Handlers*>(handler.get())) {
            for (const auto& program : programs->programs())
                names.push_back("restart/" + program.filename().string());
        }
    }
    return names;
}

int updateKeys(const Options& options) {
    // Both sides are truth values, so the test catches the two wrong cases at once: --all together
    // with an id (true and true), and neither of them (false and false).
    if (options.all == (options.args.size() == 2))
        throw UsageError("update needs a key id or --all, not both");
    becomeRepositoryOwner(options);
    // A dry run changes nothing, not even an index that an opening would repair.
    Repository repository(options.repository, !options.dryRun);
    std::vector<std::string> ids;
    if (options.all) {
        for (const KeyPtr& key : repository.getKeys()) {
            // A key without a document is left out of --all. An id given on the command line is
            // passed on without this test.
            if (!indexOnly(*key)) ids.push_back(key->getId());
        }
    } else {
        ids.push_back(options.args[1]);
    }
    velmora::key::KeyServerOptions asking;
    asking.timeout = settings.keyServerTimeout;
    asking.caFile = settings.keyServerCaFile;
    // Stays empty in a real run, where the handlers are really told. The inner loop below then
    // prints nothing, and the "handlers" array in JSON is empty.
    const std::vector<std::string> handlers =
        options.dryRun ? handlerNames(repository) : std::vector<std::string>();
    std::vector<velmora::key::UpdateOutcome> outcomes;
    bool anyFailed = false;
    for (const std::string& id : ids) {
        outcomes.push_back(velmora::key::updateKey(repository, id, asking, options.dryRun));
        // A failure is remembered and the loop goes on, so one unreachable server does not keep
        // the other keys from being asked about. A key that names no server does not count as
        // failed.
        anyFailed = anyFailed || outcomes.back().kind == velmora::key::UpdateOutcome::Failed;
        if (options.json) continue;
        // Printed as each key is done, so progress is visible while later servers are still being
        // asked. JSON waits until all outcomes are known.
        std::cout << escaped(oneLine(outcomeLine(outcomes.back()))) << "\n";
        for (const std::string& notice : outcomes.back().notices) {
            for (const std::string& handler : handlers)
                std::cout << "  would tell " << escaped(handler) << ": " << notice << "\n";
        }
    }
    // After the loop, so that the failures from all keys are gathered before either form of output
    // shows the warnings.
    collectHandlerWarnings(repository);
    if (options.json) {
        JsonWriter json;
        // Written by hand because the top level mixes a flag, an array of records and two string
        // lists. Each key() must be followed by exactly one value.
        json.beginObject().key("dry_run").value(options.dryRun).key("keys").beginArray();
        for (const auto& outcome : outcomes) {
            Record record;
            record.add("id", Cell::string(outcome.id))
                .add("outcome", Cell::string(velmora::key::outcomeName(outcome.kind)))
                .add("new_id", Cell::optional(outcome.newId))
                .add("next_check", Cell::time(outcome.nextCheck))
                .add("message", Cell::string(outcome.message))
                .add("notices", Cell::strings(outcome.notices));
            record.write(json);
        }
        json.endArray().key("handlers");
        Cell::strings(handlers).write(json);
        json.key("warnings");
        Cell::strings(warnings).write(json);
        std::cout << json.endObject().str() << "\n";
    }
    printWarnings(options);
    return anyFailed ? 1 : 0;
}

// The program a process runs, as the kernel knows it. Empty when it cannot be read; `error`
// then holds why.
std::string programOf(int pid, int& error) {
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating zero; the string below is therefore built from the returned
    // length.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // errno is saved at once, as building the returned string could overwrite it. On success the
    // caller sees 0.
    error = n < 0 ? errno : 0;
    if (n < 0) return std::string();
    std::string program(buffer, static_cast<std::size_t>(n));
    // The running image of a daemon replaced by an upgrade.
    const std::string deleted = " (deleted)";
    // Linux appends this suffix once the file has been unlinked. "/usr/sbin/x (deleted)" becomes
    // "/usr/sbin/x", so a service that still runs the replaced program is recognised by its path.
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.erase(program.size() - deleted.size());
    return program;
}

// The process holding the service's lock, 0 when none. Whoever owns the repository can make
// any process hold a lock on the file the lock path names, so before it is signalled the holder
// must be the installed daemon. The lock is reached through the
// repository's descriptor: "lock" is the data group's to rename, and whatever a member puts
// in its place is refused rather than followed.
int lockHolder(const Options& options) {
    // Kept in a variable because its descriptor has to stay open during the call below.
    const velmora::key::Directory lockDir =
        velmora::key::Directory::open(options.repository).sub("lock");
    // Gives the holder's process id or 0, and throws when the entry is not acceptable as a lock
    // file, for example a FIFO.
    return velmora::key::lockHolderPidOrRefuse(lockDir.fd(), velmora::key::kServiceLockName,
                                               (lockDir / velmora::key::kServiceLockName).string());
}

// Every signal this tool sends goes to a process id returned from here, so the check of the
// holder's program must not be bypassed by using lockHolder directly. The result is 0 when nobody
// holds the lock.
int servicePid(const Options& options) {
    const int pid = lockHolder(options);
    if (pid == 0) return 0;
    int error = 0;
    // The paths are compared as whole strings. A program that could not be read is an empty string
    // and does not match, which leads on to the reason in `error`.
    if (programOf(pid, error) == QV_DAEMON_PATH) return pid;
    // The service is not dumpable, so only root sees its program. For anyone else the kernel's
    // own checks bound what a signal from this tool can reach: the caller's own processes.
    if ((error == EACCES || error == EPERM) && ::geteuid() != 0) return pid;
    // An exception and not 0: "held by something else" must not look like "not running".
    // startService and stopService end here, while serviceStatus turns it into status 4.
    throw std::runtime_error("The process holding the service lock (pid " + std::to_string(pid) +
                             ") is not " QV_DAEMON_PATH);
}

// The service's status file when it belongs to the running service `pid`: its text and what
// it says; an empty text when there is none or it is another process's. The file lies in the
// service account's directory, so it is read as the index is: never through a link, never a
// FIFO or a device, owned by that account, and bounded. `problem` says why it was refused.
struct ServiceStatusFile {
    std::string text;
    // Keeps its default values whenever the text is empty. metrics relies on this when it takes
    // the counters without asking whether there was a file.
    velmora::key::StatusFile status;
    std::string problem;
};

ServiceStatusFile readServiceStatus(int pid) {
    ServiceStatusFile status;
    // Without a running service there is no process the file could belong to, so a file left
    // behind is not even opened.
    if (!pid) return status;
    const std::string path = std::string(QV_STATUS_DIR) + "/" + velmora::key::kStatusFileName;
    // O_NOFOLLOW makes a link in the file's place fail with ELOOP, and O_NONBLOCK keeps a FIFO
    // from blocking the open. The checks that follow use the open descriptor, so they hold for the
    // file that is actually read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Not written yet by a service that has just started.
        if (errno == ENOENT) return status;
        status.problem = errno == ELOOP ? "status file is not a regular file: " + path
                                        : "cannot read the status file " + path + ": " +
                                              velmora::key::errorText(errno);
        return status;
    }
    velmora::key::FdCloser closer{fd};
    struct stat st;
    // Null when the account does not exist; the ownership test below then refuses the file, since
    // there is no owner to compare with.
    const struct passwd* account = ::getpwnam(QV_SERVICE_ACCOUNT);
    int readError = 0;
    if (::fstat(fd, &st) != 0) {
        status.problem =
            "cannot read the status file " + path + ": " + velmora::key::errorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        status.problem = "status file is not a regular file: " + path;
    } else if (!account || st.st_uid != account->pw_uid) {
        status.problem = "status file is not owned by " QV_SERVICE_ACCOUNT ": " + path;
    } else if (static_cast<unsigned long long>(st.st_size) > velmora::key::kStatusFileLimit ||
               (status.text =
                    velmora::key::readDescriptor(fd, velmora::key::kStatusFileLimit, &readError))
                       .size() > velmora::key::kStatusFileLimit) {
        // Reached in two ways: the size from fstat is over the limit, or the text that was read
        // is, because the file can grow between the two steps. The read itself is also given the
        // limit.
        status.problem = "status file is too large: " + path + " (limit " +
                         std::to_string(velmora::key::kStatusFileLimit) + " bytes)";
    } else if (readError) {
        status.problem =
            "cannot read the status file " + path + ": " + velmora::key::errorText(readError);
    }
    // The shape of the text is examined before it is parsed, and only if nothing was wrong with
    // the file itself, so the first problem is the one reported.
    const std::string shape =
        status.problem.empty() ? velmora::key::statusShapeProblem(status.text) : "";
    if (!shape.empty()) status.problem = "status file " + shape + ": " + path;
    if (!status.problem.empty()) {
        // The text may already have been read at this point. Clearing it keeps the rule that a
        // problem comes without a text.
        status.text.clear();
        return status;
    }
    try {
        status.status = velmora::key::parseStatusFile(status.text);
        // A file from an earlier process is treated as absent, not as a problem: the new service
        // may not have written its own yet.
        if (status.status.pid != pid) status = ServiceStatusFile();
    } catch (const std::exception& e) {
        // Resets the text and any half-filled fields first; the problem is set afterwards because
        // the reset would wipe it.
        status = ServiceStatusFile();
        status.problem = std::string("status file ") + e.what() + ": " + path;
    }
    return status;
}

// A time of the status file as the tool shows times: an absent one is "never".
std::string statusTime(const DateTime& time) {
    return time.is_not_a_date_time() ? "never" : Cell::time(time).text();
}

// A field of the status file as shown: control characters, line breaks included, as \xNN.
std::string shown(const std::string& text) { return velmora::key::printableText(text, false); }

// Expects text and status to belong together, as readServiceStatus leaves them. Strings from the
// file go through shown() and times through statusTime, so nothing from it reaches the terminal
// raw.
void printServiceStatus(int pid, const ServiceStatusFile& file) {
    if (!pid) {
        std::cout << "qv-engine-kv is not running\n";
        return;
    }
    std::cout << "qv-engine-kv is running (pid " << pid << ")\n";
    // The process is known to run but nothing more can be told; serviceStatus adds the reason if
    // there is one.
    if (file.text.empty()) return;
    const velmora::key::StatusFile& status = file.status;
    std::cout << "state: " << shown(status.state);
    if (status.state == "waiting")
        std::cout << " after a fault until " << statusTime(status.waitingUntil);
    std::cout << "\nstarted: " << statusTime(status.started) << "\n";
    std::cout << "restarts: " << status.restarts << "\n";
    // The line is left out while no restart has been recorded, which a special time stands for.
    if (!status.lastRestartTime.is_special())
        std::cout << "last restart: " << statusTime(status.lastRestartTime) << ": "
                  << shown(oneLine(status.lastRestartMessage)) << "\n";
    std::cout << "last re-read: " << statusTime(status.lastReread) << "\n";
    // A negative count means that the number is not known, which differs from 0 keys.
    std::cout << "keys: " << (status.keys < 0 ? "null" : std::to_string(status.keys)) << "\n";
    if (!status.nextDueId.empty())
        std::cout << "next due: " << shown(status.nextDueId) << " at " << statusTime(status.nextDue)
                  << "\n";
    std::cout << "handler failures: " << status.handlerFailures << "\n";
    if (status.keyUpdates.empty()) return;
    std::cout << "key updates:\n";
    for (const auto& entry : status.keyUpdates) {
        const velmora::key::KeyUpdateStatus& update = entry.second;
        std::cout << "  " << shown(entry.first) << ": " << shown(update.outcome) << " at "
                  << statusTime(update.attempted);
        if (!update.message.empty()) std::cout << ": " << shown(oneLine(update.message));
        // The count and the next attempt appear only while failures are outstanding, for example "
        // (2 failed, next attempt at ...)".
        if (update.failures > 0)
            std::cout << " (" << update.failures << " failed, next attempt at "
                      << statusTime(update.nextAttempt) << ")";
        std::cout << "\n";
    }
}

// The directory exists while systemd is the running init system, so merely having it installed
// does not count.
bool systemdRuns() { return boost::filesystem::is_directory("/run/systemd/system"); }

// Runs systemctl for the service; its failure is the command's.
void systemctl(const std::string& action) {
    // The first list element is the program's own name, argv[0]; the action and the unit follow.
    velmora::run::forkexec_get_output("/bin/systemctl",
                                      {"systemctl", action, "qv-engine-kv.service"});
}

// Waits until nobody holds the service's lock: true when that happened within a minute. Only
// waits: a process on its way out no longer shows its program, so the holder is not checked.
bool awaitStop(const Options& options) {
    for (int i = 0; i < 600; ++i) {
        // 600 rounds with a pause of 100 ms make the 60 s that stopService names in its error. A
        // lock that is already free returns at once, without a pause.
        if (lockHolder(options) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Returns once the lock is free, not when the stop has merely been asked for. "restart" depends on
// that, since the new service needs the same lock.
int stopService(const Options& options) {
    if (systemdRuns()) {
        systemctl("stop");
    } else if (const int pid = servicePid(options)) {
        // With no service running nothing is signalled, the wait below ends at once and the stop
        // counts as done. This lets "restart" also start a service that was not running.
        if (::kill(pid, SIGTERM) != 0) throw velmora::key::system_error("kill(SIGTERM)", errno);
    }
    if (!awaitStop(options)) throw std::runtime_error("qv-engine-kv did not stop within 60 s");
    return 0;
}

// Two ways to start: systemd where it runs, else the daemon directly. Only the second looks at the
// lock first; under systemd the unit's state decides.
int startService(const Options& options) {
    if (systemdRuns()) {
        systemctl("start");
        return 0;
    }
    // Besides refusing a second service, servicePid throws here if another program holds the lock,
    // and the daemon is then not launched.
    if (const int pid = servicePid(options))
        throw std::runtime_error("qv-engine-kv is already running (pid " + std::to_string(pid) +
                                 ")");
    // The daemon's own launcher says when it is ready, or why it is not.
    try {
        velmora::run::forkexec_get_output(QV_DAEMON_PATH, {"qv-engine-kv"});
    } catch (const velmora::run::ExecFailed& e) {
        // The daemon's own words explain more than the exit status, so they are preferred; the
        // exception's text is used when it printed nothing.
        throw std::runtime_error(oneLine(e.errorOutput.empty() ? e.what() : e.errorOutput));
    }
    return 0;
}

// Exit statuses as LSB has them for "status": 0 running, 3 not running, 4 unknown (the lock
// or the status file cannot be read, or the lock's holder is not the service).
int serviceStatus(const Options& options) {
    int pid = 0;
    std::string unknown;
    try {
        // Caught here, not in main: a lock that cannot be judged is an answer of "status", with
        // exit status 4, and not an error of the command. `pid` stays 0 in that case.
        pid = servicePid(options);
    } catch (const std::exception& e) {
        unknown = oneLine(e.what());
    }
    const ServiceStatusFile status = readServiceStatus(pid);
    // Overwrites nothing: a status problem needs a known pid, and a known pid means that the lock
    // gave no trouble.
    if (!status.problem.empty()) unknown = status.problem;
    if (options.json) {
        JsonWriter json;
        json.beginObject().key("running");
        // Three answers: null when the lock could not be judged, otherwise true or false. With
        // process 812 running and an unreadable status file, "running" is still true, "problem"
        // says why, and the exit status is 4.
        if (pid == 0 && !unknown.empty()) {
            json.null();
        } else {
            json.value(pid != 0);
        }
        json.key("pid");
        if (pid) {
            json.value(static_cast<long long>(pid));
        } else {
            json.null();
        }
        json.key("problem");
        if (unknown.empty()) {
            json.null();
        } else {
            json.value(unknown);
        }
        // "status" must remain the last field and be written as null, because the step below
        // replaces exactly that ending.
        std::string text = json.key("status").null().endObject().str();
        // The service's own JSON, as it wrote it.
        if (!status.text.empty()) {
            std::string own = status.text;
            while (!own.empty() && own.back() == '\n') own.pop_back();
            // The text ends in "null}", which is 5 characters. They are cut off, and the service's
            // object and a closing brace take their place. The object has been through
            // parseStatusFile by now, as the text is empty otherwise.
            text = text.substr(0, text.size() - 5) + own + "}";
        }
        std::cout << text << "\n";
    } else if (pid == 0 && !unknown.empty()) {
        std::cout << "qv-engine-kv: status unknown: " << escaped(unknown) << "\n";
    } else {
        printServiceStatus(pid, status);
        if (!unknown.empty()) std::cout << "status unknown: " << escaped(unknown) << "\n";
    }
    // Comes before the pid is considered, so a running service with an unreadable status file
    // gives 4 and not 0.
    if (!unknown.empty()) return 4;
    return pid ? 0 : 3;
}

int service(const Options& options) {
    const std::string& action = options.args[1];
    // Handled apart from the other actions because it has its own JSON object and its own exit
    // statuses.
    if (action == "status") return serviceStatus(options);
    Record record;
    record.add("result", Cell::string(action));
    if (action == "reload") {
        if (systemdRuns()) {
            systemctl("reload");
        } else {
            const int pid = servicePid(options);
            // Unlike "stop", which accepts a service that is not running, a reload has nobody to
            // ask and fails.
            if (!pid) throw std::runtime_error("qv-engine-kv is not running");
            if (::kill(pid, SIGHUP) != 0) throw velmora::key::system_error("kill(SIGHUP)", errno);
        }
        // The signal returns before the service has acted on it, so the message claims no more
        // than the request.
        emit(options, record, "asked qv-engine-kv to re-read the repository\n");
        return 0;
    }
    if (action == "stop") {
        stopService(options);
        emit(options, record, "qv-engine-kv stopped\n");
        return 0;
    }
    if (action == "start" || action == "restart") {
        // stopService throws if the lock is not released in time, and then no new service is
        // started.
        if (action == "restart") stopService(options);
        startService(options);
        // The ending fits both words: "start" gives "started" and "restart" gives "restarted".
        emit(options, record, "qv-engine-kv " + action + "ed\n");
        return 0;
    }
    throw UsageError("unknown service action '" + action +
                     "' (start, stop, restart, status or reload)");
}

// The repository and the service in the Prometheus text format.
int metrics(const Options& options) {
    if (options.json) throw UsageError("metrics are Prometheus text; --json does not apply");
    // The service is asked first: a non-dumpable process shows its program only to root, and
    // opening the repository may take the owner's identity.
    const int pid = servicePid(options);
    const ServiceStatusFile status = readServiceStatus(pid);
    const auto repository = openRepository(options, false);
    // Holds a plain pointer to the repository, which must therefore outlive the call to
    // prometheusText.
    velmora::key::MetricsInput input;
    input.repository = repository.get();
    input.up = pid != 0;
    // Without a status file these are the defaults of an empty StatusFile, and the loop below adds
    // no updates.
    input.restarts = status.status.restarts;
    input.handlerFailures = status.status.handlerFailures;
    for (const auto& entry : status.status.keyUpdates)
        input.updates[entry.first] = {entry.second.lastSuccess, entry.second.failures};
    std::cout << velmora::key::prometheusText(input);
    return 0;
}

// One command word with two forms. The table allows 0 to 2 operands, so "history show" without an
// item and "history 3" get as far as this and are refused here.
int history(const Options& options) {
    if (options.args.size() == 1) return listHistory(options);
    if (options.args[1] != "show" || options.args.size() != 3)
        throw UsageError("history takes no operand, or 'show N' or 'show ID'");
    return showHistoryItem(options);
}

// The entries of the handler directory in the order a notice takes them, and what it does
// with each: runs it, skips it without a word, or refuses it with a recorded failure.
int listHandlers(const Options& options) {
    // Seen as the notices see it: as the account the handlers run as.
    becomeRepositoryOwner(options);
    const velmora::key::Handlers handlers(
        (boost::filesystem::path(options.repository) / "restart").string(), nullptr);
    // Indexed by the entry's verdict, so the words must stay in the order of that enumeration, and
    // a new verdict needs a word here.
    static const char* const kVerdicts[] = {"runs", "skipped", "refused"};
    std::vector<Record> rows;
    for (const velmora::key::HandlerEntry& entry : handlers.entries()) {
        Record row;
        row.add("handler",
                Cell::string("restart/" + velmora::key::printableText(entry.name, false)))
            .add("verdict", Cell::string(kVerdicts[entry.verdict]))
            .add("reason", Cell::optional(entry.reason));
        rows.push_back(row);
    }
    printTable(options, rows, {"handler", "verdict", "reason"});
    return 0;
}

// Declared ahead because the table below refers to help, while help searches the table.
int help(const Options& options);

// The table that drives the tool: main finds the command here, checks the operand count against it
// and calls its function; checkOptions and the help texts read the same rows. It is built on the
// first call and not changed afterwards, so pointers to its rows stay valid.
const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"list",
         "list [-H]",
         "List the active keys: id, product, expiry date, days left and state (ok, expiring "
         "within 30 days, expired), next update time, instance, document file and whether the "
         "key has a document or only an index entry.",
         {"--no-headers"},
         0,
         0,
         listKeys},
        {"show",
         "show ID [--show-secrets]",
         "Show a key's fields and its properties in document order. The update ticket is "
         "hidden unless --show-secrets is given.",
         {"--show-secrets"},
         1,
         1,
         showKey},
        {"history",
         "history [-H] | history show N|ID [--show-secrets]",
         "List the removed keys, newest first, or show one item and the backup copy of its "
         "document. An item is named by its position (0 is the newest) or by the key's id. "
         "The copy, which holds the update ticket, is shown only with --show-secrets.",
         {"--no-headers", "--show-secrets"},
         0,
         2,
         history},
        {"check",
         "check FILE|-",
         "Read a key document (FILE, or standard input for -) and print its id and product; "
         "warns when the key has expired. Changes nothing.",
         {},
         1,
         1,
         checkDocument},
        {"insert",
         "insert FILE|- [--instance ID] [--no-backup]",
         "Install a key, replacing the key it conflicts with (same product, or for keys that "
         "allow several instances the same number or instance). --instance ID gives the new key "
         "that instance identifier; --no-backup drops the replaced key's document instead of "
         "keeping a copy in backup/. The handlers are told 'install'.",
         {"--instance", "--no-backup"},
         1,
         1,
         insertKey},
        {"remove",
         "remove ID [--no-backup]",
         "Remove a key into the history, keeping a copy of its document in backup/ unless "
         "--no-backup is given. The handlers are told 'remove'.",
         {"--no-backup"},
         1,
         1,
         removeKey},
        {"replace-all",
         "replace-all FILE...",
         "Make the given documents the repository's only keys, in one change.",
         {},
         1,
         1000000,
         replaceAll},
        {"set-update-time",
         "set-update-time ID TIME",
         "Set when a key is next due for an update: YYYY-MM-DD HH:MM:SS (UTC), never or "
         "instant. A time before the key's update date is moved onto that date, and the tool "
         "says so. The handlers are told 'reschedule'.",
         {},
         2,
         2,
         setUpdateTime},
        {"cleanup-history",
         "cleanup-history ADDRESS",
         "Drop the backup copies and instance files of the history items that came from the key "
         "server at ADDRESS (scheme://host[:port][/path]; the same scheme, host and port count "
         "as the same server), and say how many items were cleaned.",
         {},
         1,
         1,
         cleanupHistory},
        {"update",
         "update ID|--all [--dry-run]",
         "Ask the key servers for newer keys now and install them; --dry-run asks and shows "
         "what would change and what the handlers would be told, changing nothing. Exit status "
         "1 when any key failed.",
         {"--all", "--dry-run"},
         0,
         1,
         updateKeys},
        {"handlers",
         "handlers [-H]",
         "List the entries of restart/ in the order the handlers are run, each with its "
         "verdict: runs; skipped without a word (not a regular file, or a name other than "
         "letters, digits, _ and -); refused, with a recorded failure, because it is not "
         "executable or someone other than the repository's owner or root owns it or may "
         "write to it. Exit status 1 when the directory itself is refused, so that nothing "
         "there runs (the reason is the error).",
         {"--no-headers"},
         0,
         0,
         listHandlers},
        {"metrics",
         "metrics",
         "Print the keys (expiry, next update, update results) and the service's health in the "
         "Prometheus text format.",
         {},
         0,
         0,
         metrics},
        {"service",
         "service start|stop|restart|status|reload",
         "Start, stop or restart the service (through systemd where it runs), show its status "
         "(exit status 3 when it does not run, 4 when that cannot be told), or make it re-read "
         "the repository.",
         {},
         1,
         1,
         service},
        {"help", "help [COMMAND]", "Show the help of all commands, or of one.", {}, 0, 1, help},
    };
    // The order of the rows is the order of the general help, and between two equally close names
    // the earlier one is suggested.
    return all;
}

const char kGeneral[] =
    "Options of every command:\n"
    "  --repository DIR  the repository (default: $QV_REPOSITORY, else " QV_DEFAULT_REPOSITORY
    ")\n"
    "  --json            machine-readable output; errors as {\"error\": \"...\"}\n"
    "  --help, -h        this help; --version shows the version\n"
    "\nExit status: 0 success, 1 failure, 2 wrong usage (service status: 3 not running, 4 "
    "unknown).\n";

// A null pointer asks for the general help, which lists each command's synopsis; otherwise one
// command is described. Both forms end with the shared options and exit statuses.
void printHelp(const Command* command) {
    if (command) {
        std::cout << "Usage: qv-keyctl [--repository DIR] " << command->synopsis << " [--json]\n\n"
                  << command->description << "\n\n"
                  << kGeneral;
        return;
    }
    std::cout << "Usage: qv-keyctl [--repository DIR] COMMAND [ARGS] [--json]\n"
                 "The key repository and the key service from the command line.\n"
                 "\nCommands:\n";
    for (const Command& c : commands()) std::cout << "  " << c.synopsis << "\n";
    std::cout << "\n" << kGeneral << "Run 'qv-keyctl help COMMAND' for one command.\n";
}

// Wants the exact name and gives null for anything else; similar names are left to unknownCommand.
const Command* findCommand(const std::string& name) {
    for (const Command& c : commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// The form "help COMMAND". The option --help leads to the same text but is handled in main, before
// operands and options are checked.
int help(const Options& options) {
    const Command* command = nullptr;
    if (options.args.size() == 2) {
        command = findCommand(options.args[1]);
        if (!command) throw UsageError("unknown command '" + options.args[1] + "'");
    }
    printHelp(command);
    return 0;
}

// Counts the fewest insertions, deletions and replacements of one character that turn `a` into
// `b`, keeping a single row of the table. "lst" to "list" gives 1, and swapped neighbours as in
// "lsit" give 2.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    // The row for an empty `a`: reaching the first j characters of `b` takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the cell up and to the left of the current one, which has already been overwritten
        // in the row.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the assignment below replaces it; it is the diagonal for the next
            // column.
            const std::size_t above = row[j];
            // At this point row[j] is still the cell above and row[j - 1] already the new one to
            // the left. The comparison adds 1 to the diagonal if the characters differ and 0 if
            // they match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string unknownCommand(const std::string& name) {
    std::string best;
    // One above the largest distance that is still suggested, so at most two changes are accepted.
    // "lst" brings up "list", while a name further off gets no suggestion.
    std::size_t distance = 3;
    for (const Command& c : commands()) {
        const std::size_t d = editDistance(name, c.name);
        if (d < distance) {
            distance = d;
            best = c.name;
        }
    }
    return "unknown command '" + name + "'" +
           (best.empty() ? std::string() : " (did you mean '" + best + "'?)");
}

// Options may stand before, between or after the operands; whatever is not an option is collected
// in order. It knows nothing of the commands, so options a command does not take still pass here.
Options parseArguments(int argc, char** argv) {
    Options options;
    if (const char* repository = std::getenv("QV_REPOSITORY")) {
        // An empty variable counts as unset and leaves the built-in default.
        if (*repository) options.repository = repository;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto valueOf = [&](const std::string& name) {
            // The form "--name=value". One character more than the name is compared, so the equals
            // sign has to be there, and "--instance=" gives an empty value.
            if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0)
                return arg.substr(name.size() + 1);
            if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
            // The form "--name value" moves the loop's own index on, so the value is not read
            // again as an argument. It is taken as it stands, even if it starts with a dash.
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--no-headers" || arg == "-H") {
            options.noHeaders = true;
        } else if (arg == "--show-secrets") {
            options.showSecrets = true;
        } else if (arg == "--no-backup") {
            options.noBackup = true;
        } else if (arg == "--all") {
            options.all = true;
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--repository" || arg.compare(0, 13, "--repository=") == 0) {
            options.repository = valueOf("--repository");
        } else if (arg == "--instance" || arg.compare(0, 11, "--instance=") == 0) {
            options.instance = valueOf("--instance");
            options.hasInstance = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here, because of the size test, and becomes an operand: it
            // names standard input. Any other argument with a leading dash that was not matched
            // above ends up here.
            throw UsageError("unknown option '" + arg + "'");
        } else {
            options.args.push_back(arg);
        }
    }
    return options;
}

// The command's own options that were given but are not its own.
void checkOptions(const Options& options, const Command& command) {
    // The options that belong to particular commands. A new one has to be added here as well as in
    // the command's row, or it would be silently accepted everywhere.
    const std::vector<std::pair<bool, const char*>> given = {
        {options.noHeaders, "--no-headers"}, {options.showSecrets, "--show-secrets"},
        {options.noBackup, "--no-backup"},   {options.all, "--all"},
        {options.dryRun, "--dry-run"},       {options.hasInstance, "--instance"},
    };
    for (const auto& option : given) {
        if (!option.first) continue;
        const auto& own = command.options;
        // The names are compared as strings, since comparing two character pointers would compare
        // addresses. "list --dry-run" finds no match in the row of "list" and ends as wrong usage.
        if (std::find_if(own.begin(), own.end(), [&](const char* name) {
                return std::string(name) == option.second;
            }) == own.end())
            throw UsageError(std::string(option.second) + " is not an option of '" + command.name +
                             "'");
    }
}

// With --json the error goes to standard output, where a program expects the result; as text it
// goes to standard error.
void printError(bool json, const std::string& message) {
    if (json) {
        JsonWriter out;
        out.beginObject().key("error").value(message).endObject();
        std::cout << out.str() << "\n";
    } else {
        std::cerr << kProgram << ": " << escaped(message) << "\n";
    }
}

}  // namespace

// Settings come first, then the arguments, the command, its operand count and its options, and
// only then does the command run. Each step may throw, and the handlers at the end turn the
// exception into a message and exit status.
int main(int argc, char** argv) {
    Options options;
    bool json = false;
    // Looked for ahead of the real parsing, because parseArguments can throw before it returns any
    // options and its error should already have the requested form.
    for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
    try {
        // A broken settings file stops every command but those that only look at the
        // service, so that it can still be inspected and stopped.
        std::string settingsError;
        // The failure is kept and not thrown, as it is not yet known which command was asked for.
        // Those that may run in spite of it work with the default settings.
        try {
            settings = velmora::key::readSettings(QV_CONFIG_PATH);
            velmora::key::Handlers::setDefaultTimeLimit(settings.handlerTimeout);
        } catch (const std::exception& e) {
            settingsError = e.what();
        }
        options = parseArguments(argc, argv);
        // Looked at before the command word, so --version works without a command.
        if (options.version) {
            std::cout << "qv-keyctl " QV_VERSION "\n";
            return 0;
        }
        const Command* command = nullptr;
        if (!options.args.empty()) {
            // An unknown word is refused even with --help, because there would be no command to
            // describe.
            command = findCommand(options.args[0]);
            if (!command) throw UsageError(unknownCommand(options.args[0]));
        }
        // Before the operand and option checks, so "show --help" prints the help of "show" without
        // asking for an id.
        if (options.help) {
            printHelp(command);
            return 0;
        }
        if (!command) throw UsageError("no command given (try 'qv-keyctl help')");
        // Cannot wrap around: a command has been found by now, so there is at least the command
        // word.
        const std::size_t operands = options.args.size() - 1;
        if (operands < command->minArgs || operands > command->maxArgs)
            throw UsageError(std::string("usage: qv-keyctl ") + command->synopsis);
        checkOptions(options, *command);
        const std::string name = command->name;
        // The settings error matters only from here on, so wrong usage, --help and --version are
        // dealt with first.
        if (!settingsError.empty() && name != "service" && name != "help" && name != "metrics")
            throw std::runtime_error(settingsError);
        return command->run(options);
    } catch (const UsageError& e) {
        // This clause must stay ahead of the one for std::exception, from which UsageError
        // derives, or wrong usage would give status 1.
        printError(json, e.what());
        return 2;
    } catch (const std::exception& e) {
        printError(json, oneLine(e.what()));
        return 1;
    } catch (const XmlRpcFault& fault) {
        // Has a clause of its own because the text of an XML-RPC fault is taken from
        // getFaultString and not from what().
        printError(json, oneLine(fault.getFaultString()));
        return 1;
    }
}
