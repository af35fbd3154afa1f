// The context and helpers every qv-keyctl command shares: warnings, results, the repository.
#include "tools/keyctl/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "key/account.h"
#include "key/errors.h"
#include "key/key_reader.h"
#include "key/storable_text.h"
#include "ops/json_writer.h"

namespace velmora {
namespace tools {

using key::JsonWriter;
using key::Repository;

// Opens the repository for the qv-keyctl commands and prints their results. Each way of opening
// first switches from root to the repository's owner and passes through opened(), which turns a
// failure on the directory or its header into a message an operator can act on. Warnings gather in
// the Context while a command runs and are printed with the result, so the collect functions must
// be called before emit() or printTable(). Text output is escaped on its way out, while JSON goes
// through its own writer.
const char* const kProgram = "qv-keyctl";

void Context::warn(const std::string& kind, const std::string& text, const std::string& handler) {
    warnings.push_back({kind, handler, oneLine(text)});
}

namespace {

// One warning or notice: {"kind", "handler" (null when none), "message"}.
void writeNote(JsonWriter& json, const std::string& kind, const std::string& handler,
               const std::string& message) {
    json.beginObject().key("kind").value(kind).key("handler");
    Cell::optional(handler).write(json);
    json.key("message").value(message).endObject();
}

}  // namespace

void writeWarnings(JsonWriter& json, const Context& context) {
    json.beginArray();
    for (const Context::Warning& warning : context.warnings)
        writeNote(json, warning.kind, warning.handler, warning.message);
    json.endArray();
}

// Trailing line breaks are dropped and inner ones become one space per character, so "a\r\nb\n"
// becomes "a", two spaces, "b".
std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string escaped(const std::string& text) { return key::printableText(text, true); }

std::string escapedLine(const std::string& text) { return key::printableText(text, false); }

// Escapes the pieces between the tabs one by one and puts the tabs back, so the columns survive
// whatever the escaping does to a tab.
std::string laidOut(const std::string& text) {
    std::string out;
    std::string::size_type start = 0;
    for (std::string::size_type tab; (tab = text.find('\t', start)) != std::string::npos;
         start = tab + 1)
        out += escaped(text.substr(start, tab - start)) + "\t";
    return out + escaped(text.substr(start));
}

void printWarnings(const Context& context) {
    // With --json the warnings are already inside the record that emit() printed.
    if (context.options.json) return;
    for (const Context::Warning& warning : context.warnings)
        std::cerr << kProgram << ": warning: " << escaped(warning.message) << "\n";
}

namespace {

// Descriptor 1 is standard output, so piping the result counts as no terminal even when errors
// still go to one.
bool onTerminal() { return ::isatty(1) == 1; }

bool colours() {
    const char* noColour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    return onTerminal() && !(noColour && *noColour);
}

}  // namespace

void emit(Context& context, Record record, const std::string& text) {
    if (context.options.json) {
        JsonWriter json;
        json.beginObject();
        record.writeFields(json);
        json.key("warnings");
        writeWarnings(json, context);
        std::cout << json.endObject().str() << "\n";
    } else {
        std::cout << laidOut(text);
    }
    printWarnings(context);
}

void becomeRepositoryOwner(const Context& context) {
    static bool done = false;
    // The switch is tried at most once per process, so the first repository named decides the
    // account. A process not run by root keeps its identity, as does root on a repository that
    // root owns.
    if (done || ::geteuid() != 0) return;
    done = true;
    const run::Identity owner =
        key::repositoryOwnerIdentity(boost::filesystem::path(context.options.repository));
    if (owner.uid != 0) key::takeIdentity(owner);
}

namespace {

// The library names the header it cannot open ("Cannot open file: DIR/info") without the
// reason; the operator also hears it: that there is no repository, or why it cannot be read.
template <typename Open>
std::unique_ptr<Repository> opened(const Context& context, Open open) {
    try {
        return open();
    } catch (const key::FilesystemError& e) {
        const std::string& dir = context.options.repository;
        // ENOTDIR also counts as missing: some part of the path is a file where a directory was
        // expected.
        const auto missing = [](int error) { return error == ENOENT || error == ENOTDIR; };
        // Built ahead because two different checks below throw it.
        const NotARepository notARepository(std::string(e.what()) + " (" + dir +
                                            " is not a key repository)");
        // This is the case where the directory itself could not be opened, before its header was
        // reached.
        if (e.getOperation() == "Cannot open" && e.getPath() == dir && missing(e.getErrorNumber()))
            throw notARepository;
        const std::string info = (boost::filesystem::path(dir) / "info").string();
        // A failure on any other file or operation passes on unchanged, with its original type.
        if (e.getOperation() != "Cannot open file" || e.getPath() != info) throw;
        // Asked again, as the same account, only for the words.
        struct stat status;
        int error = 0;
        // The first call looks at the entry itself, without following a link; the second follows
        // it, so a dangling link ends as ENOENT. AT_EACCESS asks with the effective account
        // instead of the real one.
        if (::fstatat(AT_FDCWD, info.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::faccessat(AT_FDCWD, info.c_str(), R_OK, AT_EACCESS) != 0)
            error = errno;
        if (missing(error)) throw notARepository;
        // A header that exists but may not be read ends here, its message closing with words such
        // as "Permission denied".
        if (error != 0)
            throw std::runtime_error(std::string(e.what()) + ": " + std::strerror(error));
        throw;
    }
}

// The repository, its header checked as the owner would, then read by `read`.
template <typename Read>
std::unique_ptr<Repository> readRepository(const Context& context, Read read) {
    // The order matters: the identity changes before anything is opened, and the header is checked
    // before `read` touches the index or the keys. All of it runs inside opened(), so failures in
    // any step get the same wording.
    return opened(context, [&] {
        becomeRepositoryOwner(context);
        std::unique_ptr<Repository> repository(new Repository());
        repository->setPath(context.options.repository);
        repository->read_info();
        read(*repository);
        return repository;
    });
}

}  // namespace

std::unique_ptr<Repository> openRepository(const Context& context, bool write) {
    return readRepository(context, [&](Repository& repository) { repository.open(write); });
}

std::unique_ptr<Repository> lookUp(const Context& context, const std::string& id) {
    return readRepository(context, [&](Repository& repository) {
        // A false result from lookupKey() means the short way did not settle the matter, and the
        // whole repository is then opened, still without writing.
        if (!repository.lookupKey(id)) repository.openWithoutWriting();
    });
}

std::unique_ptr<Repository> openForPreview(const Context& context) {
    return readRepository(context, [](Repository& repository) { repository.openWithoutWriting(); });
}

std::unique_ptr<Repository> openForChange(const Context& context) {
    return opened(context, [&] {
        // Must come before the constructor, which opens for writing, so that its work on disk is
        // done as the owner.
        becomeRepositoryOwner(context);
        return std::unique_ptr<Repository>(new Repository(context.options.repository, true));
    });
}

namespace {

// A handler as notices, warnings and `handlers` name it: "restart/NAME".
std::string handlerName(const boost::filesystem::path& program) {
    return "restart/" + program.filename().string();
}

}  // namespace

void collectHandlerWarnings(Context& context, Repository& repository) {
    for (const auto& error : repository.getHandlerErrors()) {
        // Only a HandlerFailure knows which handler it is about; any other error becomes
        // "handler-refused" with no handler named.
        const auto* failure = dynamic_cast<const key::HandlerFailure*>(error.get());
        if (failure) {
            // Named as notices and `handlers` name it; the message keeps the whole path.
            context.warn("handler-failed", key::handlerFailureText(*error),
                         handlerName(failure->handler));
        } else {
            context.warn("handler-refused", key::handlerFailureText(*error));
        }
    }
    // Emptied so that a later call does not report the same failures again.
    repository.getHandlerErrors().clear();
}

// The repository keeps its list, so a second call would add the same warnings twice.
void collectSkippedDocuments(Context& context, const Repository& repository) {
    for (const auto& skipped : repository.getSkippedDocuments())
        context.warn("document-left-out", "keys/" + skipped.first +
                                              " left out: " + key::readerErrorText(skipped.second));
}

std::vector<std::string> handlerNames(Repository& repository) {
    std::vector<std::string> names;
    for (const auto& handler : repository.getHandlers()) {
        // Only handlers that are programs on disk have names to give; other kinds are passed over.
        if (const auto* programs = dynamic_cast<const key::Handlers*>(handler.get())) {
            for (const auto& program : programs->programs()) names.push_back(handlerName(program));
        }
    }
    return names;
}

void writeNotices(JsonWriter& json, const std::vector<std::string>& notices,
                  const std::vector<std::string>& handlers) {
    json.beginArray();
    for (const std::string& notice : notices) {
        // The kind is the first word: "install ID PRODUCT" gives "install". A notice without a
        // space is its own kind, since substr then takes the whole text.
        const std::string kind = notice.substr(0, notice.find(' '));
        // Without handlers, a single empty name keeps the notice in the output, with null as its
        // handler. Two notices and three handlers make six entries, grouped by notice.
        const std::vector<std::string> told =
            handlers.empty() ? std::vector<std::string>{std::string()} : handlers;
        for (const std::string& handler : told) writeNote(json, kind, handler, notice);
    }
    json.endArray();
}

bool indexOnly(const key::Key& key) {
    return dynamic_cast<const key::UnknownKey*>(&key) != nullptr;
}

// Writes the warnings itself because printWarnings() stays silent with --json, and the array of
// rows does not carry them.
void printTable(const Context& context, const std::vector<Record>& rows,
                const std::vector<std::string>& columns) {
    if (context.options.json) {
        std::cout << tableJson(rows) << "\n";
    } else {
        std::cout << tableText(rows, columns, !context.options.noHeaders, onTerminal(), colours());
    }
    // A table has no place for them: on standard error, also with --json.
    for (const Context::Warning& warning : context.warnings)
        std::cerr << kProgram << ": warning: " << escaped(warning.message) << "\n";
}

}  // namespace tools
}  // namespace velmora
