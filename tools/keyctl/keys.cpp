// qv-keyctl's key commands: list, show, check, insert, remove, replace-all and
// set-update-time, with the reading of key documents named on the command line.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <cctype>
#include <iostream>
#include <list>

#include "key/errors.h"
#include "key/file_ops.h"
#include "key/key_conflicts.h"
#include "key/key_reader.h"
#include "key/key_server_address.h"
#include "key/storable_text.h"
#include "ops/json_writer.h"
#include "tools/keyctl/commands.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace tools {

using key::DateTime;
using key::JsonWriter;
using key::KeyPtr;
using key::Repository;
namespace xu = xmlrpc_util;

namespace {

// Keys expiring within this many days are marked.
const long kExpiringDays = 30;

// "never", "instant", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", UTC, each field in range;
// the time may end in "Z" (as the JSON output writes it) or " UTC" (as the text output does).
DateTime parseTime(const std::string& given) {
    // The two words are matched exactly, in lower case, before the text is treated as a date.
    if (given == "never") return key::TIME_NEVER;
    if (given == "instant") return key::TIME_INSTANT;
    std::string text = given;
    // 19 is the length of "YYYY-MM-DD HH:MM:SS". A zone is cut off only where it fills the rest of
    // the text: "2150-01-01T00:00:00Z" has 20 characters and the form with " UTC" has 23. Text of
    // another length keeps its tail and fails the size test below.
    for (const std::string zone : {"Z", " UTC"}) {
        if (text.size() == 19 + zone.size() && text.compare(19, zone.size(), zone) == 0) {
            text.erase(19);
            break;
        }
    }
    // Gives the number made of `count` digits at `at`, or -1 when one of the characters is no
    // digit, which keeps signs and spaces from std::stoi. It does not check the length, so it may
    // be called only once the text is known to have 19 characters.
    const auto digits = [&](std::size_t at, std::size_t count) {
        for (std::size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        }
        return std::stoi(text.substr(at, count));
    };
    // The size is tested first, because the tests after it index up to position 16 without a check
    // of their own.
    if (text.size() == 19 && (text[10] == ' ' || text[10] == 'T') && text[4] == '-' &&
        text[7] == '-' && text[13] == ':' && text[16] == ':') {
        const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
        // The ranges are checked here because time_duration carries an excess over instead of
        // refusing it: 10:61:99 would become 11:02:39. The -1 of a field that is not all digits
        // fails here too.
        if (hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59) {
            try {
                // The date's constructor throws for a day that does not exist, such as 2027-02-30,
                // and for the -1 of a malformed field. The empty handler below lets both run on to
                // the usage error at the end.
                const boost::gregorian::date day(digits(0, 4), digits(5, 2), digits(8, 2));
                const DateTime time(day, boost::posix_time::time_duration(hour, minute, second));
                // The epoch is how the output shows "instant": read back as that.
                if (time == DateTime(boost::gregorian::date(1970, 1, 1))) return key::TIME_INSTANT;
                return time;
            } catch (const std::exception&) {
            }
        }
    }
    // The one exit for whatever was refused above. It quotes the text as given, before a zone was
    // cut off.
    throw UsageError("invalid time '" + given +
                     "' (use YYYY-MM-DD HH:MM:SS UTC, YYYY-MM-DDTHH:MM:SSZ, never or instant)");
}

// A key document named on the command line ("-": standard input), read within the document
// limit; an error names the file and says why.
std::string readDocument(const std::string& source) {
    if (source == "-") {
        try {
            return key::readKeyDocument(0);
        } catch (const std::exception& e) {
            // The reader knows a descriptor but no name, so the source is put in front here, as it
            // is for files below.
            throw std::runtime_error(std::string("standard input: ") + e.what());
        }
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. O_CLOEXEC keeps
    // the descriptor out of programs this process starts.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw key::FilesystemError("Cannot open file", source, errno);
    const key::FdCloser file{fd};
    struct stat st;
    // A directory can be opened for reading and would fail only at the read, with less telling
    // words. A failed fstat is no error here: the read that follows decides.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw std::runtime_error(source + ": is a directory, not a key document");
    std::string text;
    try {
        text = key::readKeyDocument(fd);
    } catch (const std::exception& e) {
        throw std::runtime_error(source + ": " + e.what());
    }
    // A file of white space alone counts as empty, so one that holds a single line break gets this
    // message and not a parser's complaint.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw std::runtime_error(source + ": the file is empty");
    return text;
}

// Passes on the bare file name without its directories; standard input has none and gives an empty
// string.
std::string sourceName(const std::string& source) {
    return source == "-" ? std::string() : boost::filesystem::path(source).filename().string();
}

// Reads a key from `source`; a reader's error names the file and, where the reader stopped at
// a property, that property and its value.
KeyPtr readKey(const std::string& source, const std::string& text) {
    try {
        const KeyPtr key = key::KeyReader().fromString(text, sourceName(source));
        // Inside the try block, so that a refused key id is reported with the source's name like a
        // parsing error.
        key::requireUsableKeyId(*key);
        return key;
    } catch (const std::exception& e) {
        // Taken in the handler, right after the failure, since it tells of the last reading. Its
        // name is empty when the reader did not stop at a property; the general branch below then
        // prints neither name nor value.
        const auto& failure = key::lastPropertyFailure();
        std::string message = (source == "-" ? std::string("standard input") : source) + ": ";
        // This test must stay first: the branches after it append the property's value to the
        // message, and here the value is the update ticket.
        if (key::isUpdateTicketProperty(failure.name)) {
            // The reader's words may repeat the value: the update ticket.
            message += key::readingFailureText(e.what());
        } else if (failure.name == "lim_date" || failure.name == "license_update_date") {
            // The library's words ("boost::bad_get…", "…1400..10000") name neither the form
            // nor the bounds the format really has.
            message += failure.name +
                       ": not a date YYYYMMDD from 14000101 to 99991231, 0 (instant) or above "
                       "20350000 (never)";
            // The value is added as the document has it, quotes included: lim_date='x' ends the
            // message with " ('x')".
            if (!failure.value.empty()) message += " (" + failure.value + ")";
        } else {
            // The parts come in the order name, words, value, as in "max_slots: bad lexical cast:
            // … (lots)". The words are put on one line, since a parser's message may hold line
            // breaks.
            if (!failure.name.empty()) message += failure.name + ": ";
            message += oneLine(key::readerErrorText(e.what()));
            if (!failure.name.empty() && !failure.value.empty())
                message += " (" + failure.value + ")";
        }
        throw std::runtime_error(message);
    }
}

// Today in UTC, read once: a table of many keys counts every key's days from the same day.
key::Date today() {
    static const key::Date day = boost::gregorian::day_clock::universal_day();
    return day;
}

// The expiry fields of a key: expires, days_left, state ("ok", "expiring", "expired").
void addExpiry(Record& record, const key::Key& key) {
    // The expiry falls into one of three kinds. Negative infinity means expired with no day to
    // count from, so days_left stays empty. An ordinary date is counted in days. The other special
    // values, no date among them, keep the state "ok" and an empty days_left.
    const key::Date expiry = key::expirationDate(key);
    Cell days, state = Cell::string("ok");
    if (expiry.is_neg_infinity()) {
        state = Cell::string("expired").marked("\033[31m");
    } else if (!expiry.is_special()) {
        // The expiry day itself gives 0 and is still "expiring"; "expired" begins at -1. With the
        // limit of 30, a key with 12 or 30 days left is "expiring" and one with 31 is "ok".
        const long left = (expiry - today()).days();
        days = Cell::number(left);
        if (left < 0) {
            state = Cell::string("expired").marked("\033[31m");
        } else if (left <= kExpiringDays) {
            state = Cell::string("expiring").marked("\033[33m");
        }
    }
    // No expiration date: "never" as text, null in JSON.
    record.add("expires", expiry.is_not_a_date() ? Cell::date(key::NEVER) : Cell::date(expiry));
    record.add("days_left", days);
    record.add("state", state);
}

// Warns about a key that has expired.
void warnIfExpired(Context& context, const std::string& source, const key::Key& key) {
    const key::Date expiry = key::expirationDate(key);
    // Uses the same boundary as addExpiry, so a key that expires today gets no warning.
    // is_special() is tested before the comparison and the formatting, because negative infinity
    // has no calendar day to print.
    if (expiry.is_neg_infinity() || (!expiry.is_special() && expiry < today()))
        context.warn("key-expired",
                     (source.empty() || source == "-" ? std::string() : source + ": ") + "key " +
                         key.getId() + " has expired" +
                         (expiry.is_special()
                              ? std::string()
                              : " (on " + boost::gregorian::to_iso_extended_string(expiry) + ")"));
}

// The fields common to the list and to "show", which appends more after them. Their names must
// match the columns listKeys passes to printTable. The next update time comes from the repository
// by the key's id, not from the key itself.
Record keyRow(const Repository& repository, const key::Key& key) {
    Record row;
    row.add("id", Cell::string(key.getId())).add("product", Cell::string(key.getProduct()));
    addExpiry(row, key);
    row.add("next_update", Cell::time(repository.getActiveKeyUpdateTime(key.getId())))
        .add("instance", Cell::optional(key.getInstanceId()))
        .add("file", Cell::optional(key.getFileName()))
        .add("source", Cell::string(indexOnly(key) ? "index" : "document"));
    return row;
}

// A property's value with its JSON type; binary or unprintable text as base64.
Cell propertyValue(const key::KeyProperty& property, std::string& encoding) {
    // The value is a variant, asked for each type in turn; boost::get on a pointer gives null for
    // a type not held. `encoding` is set only where the value becomes base64, so the caller must
    // pass it in empty.
    const auto& value = property.getValue();
    if (const auto* number = boost::get<std::int64_t>(&value))
        return Cell::number(static_cast<long long>(*number));
    if (const bool* flag = boost::get<bool>(&value)) return Cell::boolean(*flag);
    if (const auto* date = boost::get<key::Date>(&value)) return Cell::date(*date);
    // This form of boost::get throws if the value is no string, so the other types must be dealt
    // with above it.
    const std::string& bytes = boost::get<std::string>(value);
    if (key::isPrintableText(bytes)) return Cell::string(bytes);
    encoding = "base64";
    std::string text = xu::encodeBase64(bytes);
    // Line breaks in the encoded text are taken out, so that the value stays one unbroken word in
    // both kinds of output.
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }),
        text.end());
    return Cell::string(text);
}

bool isSecretProperty(const key::KeyProperty& property) {
    return key::isUpdateTicketProperty(property.getName());
}

// Shown in the text output for the update ticket, both in its own field and in the list of
// properties. JSON gives null instead, so that a program cannot take these words for a ticket.
const char kHidden[] = "(hidden; --show-secrets shows it)";

// The installed key an insert of `key` replaces: the first it conflicts with, as the
// repository takes it; empty when none.
std::string replacedBy(const Repository& repository, const key::Key& key) {
    // An installed key with the same id counts too: inserting a document a second time names that
    // key as the one replaced.
    for (const KeyPtr& existing : repository.getKeys()) {
        if (key::isKeyConflicts(*existing, key, false)) return existing->getId();
    }
    return std::string();
}

}  // namespace

int listKeys(Context& context) {
    const auto repository = openRepository(context, false);
    // Run before the table is printed, so that what it collects in the context is there when
    // printTable writes the output.
    collectSkippedDocuments(context, *repository);
    std::vector<Record> rows;
    for (const KeyPtr& key : repository->getKeys()) rows.push_back(keyRow(*repository, *key));
    printTable(context, rows,
               {"id", "product", "expires", "days_left", "state", "next_update", "instance", "file",
                "source"});
    return 0;
}

int showKey(Context& context) {
    // The id is used as typed, and may come without its dots. The output shows the key's own form:
    // "A10001" is printed as "A.1.0001".
    const std::string& id = context.options.args[1];
    const auto repository = lookUp(context, id);
    const KeyPtr key = repository->getKeyById(id);
    Record record = keyRow(*repository, *key);
    // A key known only from the index: what only its document could tell is absent.
    const bool known = !indexOnly(*key);
    // Replaces a cell with the empty one when the document was not read. Without it an empty
    // number or a "multiple" of false would look like something the document says.
    const auto ifKnown = [known](Cell cell) { return known ? cell : Cell(); };
    // The ticket has three outcomes: its value with --show-secrets, the hint when there is one to
    // hide, and an empty cell when the key has none, so that the hint never promises a ticket that
    // is not there.
    record.add("number", ifKnown(Cell::string(key->getNumber())))
        .add("version", ifKnown(Cell::string(key->getVersion())))
        .add("update_date", ifKnown(Cell::date(key->getUpdateDate())))
        .add("update_ticket", context.options.showSecrets
                                  ? Cell::string(key->getUpdateTicket())
                                  : Cell::optional(key->getUpdateTicket().empty() ? "" : kHidden))
        .add("managed_by", Cell::optional(key->getManagedBy()))
        .add("multiple", ifKnown(Cell::boolean(key->getMultiple())))
        .add("key_type", Cell::optional(key->getKeyType()))
        .add("features", ifKnown(Cell::strings(key->getFeatures())))
        .add("key_server", Cell::optional(key::keyServerUrl(*key, "")));
    const auto properties = key->getAllProperties();
    if (context.options.json) {
        JsonWriter json;
        json.beginObject();
        // The fields are written one by one, not by record.write, for two reasons: the
        // "properties" array has to go into the same object, and the ticket's hint has to become
        // null.
        for (const auto& field : record.fields()) {
            if (field.first == "update_ticket" && !context.options.showSecrets) {
                json.key(field.first).null();
                continue;
            }
            json.key(field.first);
            field.second.write(json);
        }
        json.key("properties").beginArray();
        for (auto p = properties.first; p != properties.second; ++p) {
            // Declared anew for each property; otherwise the "base64" of one would be reported for
            // those after it.
            std::string encoding;
            Record property;
            property.add("namespace", Cell::string(p->getNamespace()))
                .add("name", Cell::string(p->getName()))
                .add("type", Cell::string(key::KeyProperty::displayName(p->getValue().which())));
            // The ticket is also one of the properties, so hiding the field above is not enough.
            // Its name and type are still listed and only the value is null.
            if (isSecretProperty(*p) && !context.options.showSecrets) {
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
    std::cout << record.text() << "properties:\n";
    for (auto p = properties.first; p != properties.second; ++p) {
        std::string encoding;
        const std::string value = isSecretProperty(*p) && !context.options.showSecrets
                                      ? std::string(kHidden)
                                      : propertyValue(*p, encoding).text();
        // Each part is escaped on its own, line breaks included, so that a property cannot pass
        // for a line of the tool: a value "v", line break, "update_ticket: FAKE" prints as
        // v\x0aupdate_ticket: FAKE. An encoded value is marked with "base64:" in front.
        std::cout << "  " << escapedLine(p->getNamespace()) << " " << escapedLine(p->getName())
                  << " (" << key::KeyProperty::displayName(p->getValue().which())
                  << ") = " << (encoding.empty() ? "" : encoding + ":") << escapedLine(value)
                  << "\n";
        if (!p->getComment().empty()) std::cout << "    # " << escapedLine(p->getComment()) << "\n";
    }
    return 0;
}

int checkDocument(Context& context) {
    const std::string& source = context.options.args[1];
    // The document is read before the repository is looked at, so an unreadable one ends the
    // command with its own error.
    const KeyPtr key = readKey(source, readDocument(source));
    // An expired key is still a valid document: this is a warning and leaves the exit status 0.
    warnIfExpired(context, source, *key);
    // Which installed key an insert would replace, when the repository can be read; a check
    // needs none (a panel's own machine may have none), and writes nothing there. One that is
    // there but cannot be read is said, so that "replaces nothing" is never a guess.
    std::string replaces;
    try {
        // The repository lives only for this statement; replacedBy returns a copy of the id, so
        // nothing refers to it afterwards. Where there is no repository, `replaces` stays empty
        // without a warning.
        replaces = replacedBy(*openForPreview(context), *key);
    } catch (const NotARepository&) {
    } catch (const std::exception& e) {
        context.warn(
            "repository-unread",
            "cannot tell which installed key an insert would replace: " + oneLine(e.what()));
    }
    Record record;
    record.add("valid", Cell::boolean(true))
        .add("id", Cell::string(key->getId()))
        .add("product", Cell::string(key->getProduct()));
    addExpiry(record, *key);
    record.add("replaces", Cell::optional(replaces));
    // The id and product are passed as they are, since emit escapes control characters in the text
    // form.
    emit(context, record,
         key->getId() + "\t" + key->getProduct() + "\n" +
             (replaces.empty() ? "" : "an insert would replace " + replaces + "\n"));
    return 0;
}

namespace {

// What an insert would do, changing nothing: the key it would replace and what each handler
// would hear.
int previewInsert(Context& context, const key::Key& key) {
    const auto repository = openForPreview(context);
    collectSkippedDocuments(context, *repository);
    const std::string replaced = replacedBy(*repository, key);
    // One text serves all handlers, for example "install A.2.0001 tarnel-unix replacing A.1.0001".
    const std::string notice = "install " + key.getId() + " " + key.getProduct() +
                               (replaced.empty() ? "" : " replacing " + replaced);
    const std::vector<std::string> handlers = handlerNames(*repository);
    if (context.options.json) {
        key::JsonWriter json;
        json.beginObject().key("result").value("preview").key("id").value(key.getId());
        json.key("product").value(key.getProduct()).key("replaced");
        Cell::optional(replaced).write(json);
        json.key("notices");
        writeNotices(json, {notice}, handlers);
        json.key("warnings");
        writeWarnings(json, context);
        std::cout << json.endObject().str() << "\n";
        return 0;
    }
    // This goes straight to std::cout and not through emit, so each part taken from the key or the
    // repository has to be escaped here, and the warnings printed separately below.
    std::cout << "would insert " << escaped(key.getId()) << " (" << escaped(key.getProduct()) << ")"
              << (replaced.empty() ? "" : ", replacing " + escaped(replaced)) << "\n";
    for (const std::string& handler : handlers)
        std::cout << "  would tell " << escaped(handler) << ": " << escaped(notice) << "\n";
    printWarnings(context);
    return 0;
}

}  // namespace

int insertKey(Context& context) {
    const std::string& source = context.options.args[1];
    // The text is read once and kept: it is parsed here and handed to the repository later.
    // Standard input could not be read a second time.
    const std::string text = readDocument(source);
    const KeyPtr key = readKey(source, text);
    // Set on the parsed key so that the conflict test and the preview see the instance given on
    // the command line. The repository gets the text and the instance separately and does not use
    // this object.
    if (!context.options.instance.empty()) key->instanceId = context.options.instance;
    warnIfExpired(context, source, *key);
    // Must stay before openForChange, so that a dry run never opens the repository for writing.
    if (context.options.dryRun) return previewInsert(context, *key);
    const auto repository = openForChange(context);
    // Asked before the insert: afterwards the repository holds the new key and no longer the one
    // it took the place of.
    const std::string replaced = replacedBy(*repository, *key);
    repository->insertKey(text, !context.options.noBackup, context.options.instance);
    // Handlers run as part of the change, so their failures can be collected only after it. They
    // become warnings and the command still returns 0.
    collectHandlerWarnings(context, *repository);
    Record record;
    record.add("result", Cell::string("inserted"))
        .add("id", Cell::string(key->getId()))
        .add("product", Cell::string(key->getProduct()))
        .add("replaced", Cell::optional(replaced));
    emit(context, record,
         "inserted " + key->getId() + " (" + key->getProduct() + ")" +
             (replaced.empty() ? "" : ", replacing " + replaced) + "\n");
    return 0;
}

int removeKey(Context& context) {
    const auto repository = openForChange(context);
    // An id that is not installed throws here, before a result is printed.
    repository->removeKey(context.options.args[1], !context.options.noBackup);
    collectHandlerWarnings(context, *repository);
    Record record;
    record.add("result", Cell::string("removed")).add("id", Cell::string(context.options.args[1]));
    emit(context, record, "removed " + context.options.args[1] + "\n");
    return 0;
}

int replaceAll(Context& context) {
    std::list<std::string> texts;
    // All documents are read and parsed before the repository is opened, so one bad file ends the
    // command with the installed keys untouched. The parsed keys serve only for this check and the
    // expiry warning; the repository gets the texts.
    for (std::size_t i = 1; i < context.options.args.size(); ++i) {
        texts.push_back(readDocument(context.options.args[i]));
        warnIfExpired(context, context.options.args[i],
                      *readKey(context.options.args[i], texts.back()));
    }
    const auto repository = openForChange(context);
    repository->replaceAllKeys(texts);
    collectHandlerWarnings(context, *repository);
    // Counted in the repository after the change, so it reports what is installed now and not how
    // many files were named.
    const long long count = static_cast<long long>(repository->getKeys().size());
    Record record;
    record.add("result", Cell::string("replaced")).add("keys", Cell::number(count));
    emit(context, record, "replaced all keys: " + std::to_string(count) + " now\n");
    return 0;
}

int setUpdateTime(Context& context) {
    // Parsed first, so a malformed time is a usage error even when the key does not exist.
    const DateTime requested = parseTime(context.options.args[2]);
    const auto repository = openForChange(context);
    repository->modifyUpdateTime(context.options.args[1], requested);
    collectHandlerWarnings(context, *repository);
    // Fetched again after the change for its id in full form and for the update date the warning
    // quotes.
    const KeyPtr key = repository->getKeyById(context.options.args[1]);
    // Read back and not assumed, because the repository may store a later time than the one
    // requested.
    const DateTime written = repository->getActiveKeyUpdateTime(key->getId());
    // "instant" asks for the key to be due at once: a past update date it is moved onto is
    // just that, and no warning.
    const bool dueAtOnce = requested.is_neg_infinity() && !(key::get_current_time() < written);
    // With an update date of 2020-01-01, "instant" is stored as that date; it lies in the past, so
    // dueAtOnce holds and nothing counts as moved. A request for 2029 against an update date in
    // 2030 does count. So does "instant" against a date still to come, as the key is then not due
    // at once.
    const bool moved = written != requested && !dueAtOnce;
    if (moved)
        context.warn("time-moved", "the time was moved onto the key's update date " +
                                       Cell::date(key->getUpdateDate()).text() +
                                       ": a key is never due before it");
    Record record;
    record.add("result", Cell::string("rescheduled"))
        .add("id", Cell::string(key->getId()))
        .add("next_update", Cell::time(written))
        .add("moved", Cell::boolean(moved));
    // The remark is added when a past date was stored in place of "instant"; it is left out when
    // the stored time is "instant" itself.
    emit(context, record,
         key->getId() + " update time: " + Cell::time(written).text() +
             (dueAtOnce && !written.is_neg_infinity() ? " (due at once)" : "") + "\n");
    return 0;
}

}  // namespace tools
}  // namespace velmora
