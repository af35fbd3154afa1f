// What every qv-keyctl command is handed (its options, the operator's settings, the warnings it
// collects) and the helpers the commands share to open the repository and print results.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "key/key.h"
#include "key/repository.h"
#include "ops/settings.h"
#include "tools/keyctl/output.h"

namespace velmora {
namespace tools {

extern const char* const kProgram;

// Wrong usage: exit status 2.
class UsageError : public std::runtime_error {
  public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// The repository named is no key repository: no "info" there, or no directory at all.
class NotARepository : public std::runtime_error {
  public:
    explicit NotARepository(const std::string& message) : std::runtime_error(message) {}
};

// The command line: the options of every command and the command's own.
struct Options {
    std::string repository = QV_DEFAULT_REPOSITORY;
    bool json = false;
    bool help = false;
    bool version = false;
    bool noHeaders = false;
    bool showSecrets = false;
    bool noBackup = false;
    bool all = false;
    bool dryRun = false;
    bool hasInstance = false;
    std::string instance;
    std::vector<std::string> args;  // the command and its operands
};

// One run of the tool.
struct Context {
    Options options;
    // The operator's settings, read once at the start.
    key::Settings settings;
    // Why the settings file could not be used (the built-in settings are then in `settings`);
    // empty when it could.
    std::string settingsProblem;
    // Warnings of the command: on standard error as text, in the result with --json as
    // {"kind", "handler", "message"}.
    struct Warning {
        std::string kind;     // "handler-failed", "key-expired", "time-moved", "settings", ...
        std::string handler;  // the handler it is about; empty when none
        std::string message;  // one line
    };
    std::vector<Warning> warnings;

    void warn(const std::string& kind, const std::string& text,
              const std::string& handler = std::string());
};

// The warnings as a JSON array of {"kind", "handler" (null when none), "message"}.
void writeWarnings(key::JsonWriter& json, const Context& context);

// A message on one line: the library's messages may end in, or hold, line breaks.
std::string oneLine(std::string text);
// Text from elsewhere (a handler's output, a file name) as it may be printed on a terminal.
std::string escaped(const std::string& text);
// The same on one line: a line break in it is written as \x0a too.
std::string escapedLine(const std::string& text);
// The same for a text of ours laid out with tabs and line breaks, which stay.
std::string laidOut(const std::string& text);

// Prints a result: the record as JSON (with the warnings), or its text (laidOut); then, for
// text, the warnings on standard error.
void emit(Context& context, Record record, const std::string& text);
void printWarnings(const Context& context);
// Prints rows as a table (text or a JSON array); the warnings always go to standard error.
void printTable(const Context& context, const std::vector<Record>& rows,
                const std::vector<std::string>& columns);

// Run by root, the tool does its repository work as the account that owns the repository, so
// that nothing root creates there belongs to root and no handler there runs as root.
void becomeRepositoryOwner(const Context& context);
// Opens the repository for reading (`write` false: nothing is repaired on disk), refusing a
// directory that does not carry the repository header.
std::unique_ptr<key::Repository> openRepository(const Context& context, bool write);
// The repository with the key `id` in its view: read from the index and that key's document
// alone where the two agree, else opened as openForPreview opens it. Nothing is written.
std::unique_ptr<key::Repository> lookUp(const Context& context, const std::string& id);
// Opens the repository for a preview of a change: as openRepository(context, false) opens it,
// but writing nothing, not even a repair of the index.
std::unique_ptr<key::Repository> openForPreview(const Context& context);
// Opens the repository for a change.
std::unique_ptr<key::Repository> openForChange(const Context& context);

// Moves the handlers' failures of the last change into the warnings.
void collectHandlerWarnings(Context& context, key::Repository& repository);
// The documents of "keys" that are not keys: warned about, never silently dropped.
void collectSkippedDocuments(Context& context, const key::Repository& repository);

// A key the index lists but no document holds.
bool indexOnly(const key::Key& key);

// The handlers a notice would reach ("restart/NAME"), in the order they run.
std::vector<std::string> handlerNames(key::Repository& repository);
// Notices the handlers hear ("install ID PRODUCT replacing ID", ...) as a JSON array of
// {"kind", "handler", "message"}: one per handler of `handlers`, or with a null handler when
// none is named.
void writeNotices(key::JsonWriter& json, const std::vector<std::string>& notices,
                  const std::vector<std::string>& handlers);

}  // namespace tools
}  // namespace velmora
