// qv-keyctl: the key repository and the key service from the command line. This file holds the
// option parsing, the command table and the dispatch; each group of commands has its own file.
//
// To add a command:
// - write `int name(Context&)` in the file of its group (or in a new file for a new group, added
//   to qv_add_keyctl in CMakeLists.txt) and declare it in commands.h;
// - give it a row in commands() below: its name, synopsis, help text, its own options, the
//   number of operands it takes, the function, and whether it runs when the settings file is
//   broken (reading commands do, with a warning; changes refuse);
// - an option new to the tool also needs a field in Options (context.h), a branch in
//   parseArguments() and a line in checkOptions(), so that every other command refuses it;
// - with --json it prints one object through emit() or printTable(): document it in
//   docs/json.md, whose examples the tests compare with real output;
// - test it as a process in the group's *_test.cpp (keyctl_test_fixture.h runs the tool);
// - list it in the man page packaging/man/qv-keyctl.1 and the completion
//   packaging/qv-keyctl.bash-completion, which nothing generates from this table.
#include <XmlRpcCpp.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "key/handlers.h"
#include "ops/json_writer.h"
#include "ops/settings.h"
#include "tools/keyctl/commands.h"

namespace velmora {
namespace tools {
namespace {

using key::JsonWriter;

struct Command {
    const char* name;
    const char* synopsis;
    const char* description;
    std::vector<const char*> options;  // the command's own options, beyond --json and --help
    std::size_t minArgs, maxArgs;      // operands after the command word
    int (*run)(Context& context);
    // Whether it runs on the built-in settings, with a warning, when the settings file is
    // broken: the commands that only read, so that a typo there stops no inspection; changes
    // refuse it.
    bool runsWithBrokenSettings = false;
};

int help(Context& context);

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
         listKeys,
         true},
        {"show",
         "show ID [--show-secrets]",
         "Show a key's fields and its properties in document order. The update ticket is "
         "hidden unless --show-secrets is given.",
         {"--show-secrets"},
         1,
         1,
         showKey,
         true},
        {"history",
         "history [-H] | history show N|ID [--show-secrets]",
         "List the removed keys, newest first, or show one item and the backup copy of its "
         "document. An item is named by its position (0 is the newest) or by the key's id. "
         "The copy, which holds the update ticket, is shown only with --show-secrets.",
         {"--no-headers", "--show-secrets"},
         0,
         2,
         history,
         true},
        {"check",
         "check FILE|-",
         "Read a key document (FILE, or standard input for -) and print its id and product; "
         "warns when the key has expired. Where the repository can be read, also says which "
         "installed key an insert would replace. Changes nothing.",
         {},
         1,
         1,
         checkDocument,
         true},
        {"insert",
         "insert FILE|- [--instance ID] [--no-backup] [--dry-run]",
         "Install a key, replacing the key it conflicts with (same product, or for keys that "
         "allow several instances the same number or instance). --instance ID gives the new key "
         "that instance identifier; --no-backup drops the replaced key's document instead of "
         "keeping a copy in backup/. The handlers are told 'install'. --dry-run says which key "
         "would be replaced and what each handler would hear, and changes nothing.",
         {"--instance", "--no-backup", "--dry-run"},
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
         "Set when a key is next due for an update: YYYY-MM-DD HH:MM:SS [UTC] or "
         "YYYY-MM-DDTHH:MM:SSZ (UTC, as the output prints times), never or instant (which "
         "the output prints as the epoch). A time before the key's update date is moved onto that "
         "date, and the tool "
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
         listHandlers,
         true},
        {"metrics",
         "metrics",
         "Print the keys (expiry, next update, update results) and the service's health in the "
         "Prometheus text format.",
         {},
         0,
         0,
         metrics,
         true},
        {"service",
         "service start|stop|restart|status|reload",
         "Start, stop or restart the service (through systemd where it runs), show its status "
         "(exit status 3 when it does not run, 4 when that cannot be told), or make it re-read "
         "the repository.",
         {},
         1,
         1,
         service,
         true},
        {"help",
         "help [COMMAND]",
         "Show the help of all commands, or of one.",
         {},
         0,
         1,
         help,
         true},
    };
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

const Command* findCommand(const std::string& name) {
    for (const Command& c : commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

int help(Context& context) {
    const Options& options = context.options;
    const Command* command = nullptr;
    if (options.args.size() == 2) {
        command = findCommand(options.args[1]);
        if (!command) throw UsageError("unknown command '" + options.args[1] + "'");
    }
    printHelp(command);
    return 0;
}

std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string unknownCommand(const std::string& name) {
    std::string best;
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

Options parseArguments(int argc, char** argv) {
    Options options;
    if (const char* repository = std::getenv("QV_REPOSITORY")) {
        if (*repository) options.repository = repository;
    }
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
            throw UsageError("unknown option '" + arg + "'");
        } else {
            options.args.push_back(arg);
        }
    }
    return options;
}

// The command's own options that were given but are not its own.
void checkOptions(const Options& options, const Command& command) {
    const std::vector<std::pair<bool, const char*>> given = {
        {options.noHeaders, "--no-headers"}, {options.showSecrets, "--show-secrets"},
        {options.noBackup, "--no-backup"},   {options.all, "--all"},
        {options.dryRun, "--dry-run"},       {options.hasInstance, "--instance"},
    };
    for (const auto& option : given) {
        if (!option.first) continue;
        const auto& own = command.options;
        if (std::find_if(own.begin(), own.end(), [&](const char* name) {
                return std::string(name) == option.second;
            }) == own.end())
            throw UsageError(std::string(option.second) + " is not an option of '" + command.name +
                             "'");
    }
}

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

int runTool(int argc, char** argv) {
    Context context;
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
    try {
        // A broken settings file stops every command but those the table lets run without.
        std::string settingsError;
        try {
            context.settings = key::readSettings(QV_CONFIG_PATH);
            key::Handlers::setDefaultTimeLimit(context.settings.handlerTimeout);
        } catch (const std::exception& e) {
            settingsError = e.what();
        }
        context.options = parseArguments(argc, argv);
        const Options& options = context.options;
        if (options.version) {
            std::cout << "qv-keyctl " QV_VERSION "\n";
            return 0;
        }
        const Command* command = nullptr;
        if (!options.args.empty()) {
            command = findCommand(options.args[0]);
            if (!command) throw UsageError(unknownCommand(options.args[0]));
        }
        if (options.help) {
            printHelp(command);
            return 0;
        }
        if (!command) throw UsageError("no command given (try 'qv-keyctl help')");
        const std::size_t operands = options.args.size() - 1;
        // What was given, then how the command is used.
        const std::string usage = std::string(" (usage: qv-keyctl ") + command->synopsis + ")";
        if (operands > command->maxArgs)
            throw UsageError("unexpected argument '" + options.args[command->maxArgs + 1] + "'" +
                             usage);
        if (operands < command->minArgs)
            throw UsageError((operands == 0
                                  ? std::string("missing argument")
                                  : "missing argument after '" + options.args.back() + "'") +
                             usage);
        checkOptions(options, *command);
        // Help reads no settings: nothing to warn of.
        if (!settingsError.empty() && command->run != help) {
            if (!command->runsWithBrokenSettings) throw std::runtime_error(settingsError);
            context.settingsProblem = settingsError;
            const std::string warning = settingsError + " (the built-in settings are used)";
            // Said at once as text; with --json among the result's warnings.
            if (options.json) {
                context.warn("settings", warning);
            } else {
                std::cerr << kProgram << ": warning: " << escaped(oneLine(warning)) << "\n";
            }
        }
        return command->run(context);
    } catch (const UsageError& e) {
        printError(json, e.what());
        return 2;
    } catch (const std::exception& e) {
        printError(json, oneLine(e.what()));
        return 1;
    } catch (const XmlRpcFault& fault) {
        printError(json, oneLine(fault.getFaultString()));
        return 1;
    }
}

}  // namespace tools
}  // namespace velmora

int main(int argc, char** argv) { return velmora::tools::runTool(argc, argv); }
