// Running the handlers for each notice, collecting their failures, and reading what they print
// when asked ("features", "products").
#include "key/handlers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "key/account.h"
#include "key/errors.h"
#include "key/handler_directory.h"
#include "key/repository.h"
#include "run/forkexec.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

std::chrono::seconds defaultLimit{60};

// How the checked `program` of `handlers` is run: bounded, with a fixed environment, from "/",
// and, when the caller is root, as the account that owns the repository, so that whoever can
// write into the repository never gets to run a program as root.
run::RunOptions runOptions(const HandlerDirectory& handlers, const HandlerProgram& program) {
    run::RunOptions options = run::handlerRunOptions(defaultLimit);
    options.programFd = program.fd();
    if (::geteuid() == 0) {
        options.changeIdentity = true;
        options.identity = identityOf(handlers.ownerUid(), handlers.ownerGid());
    }
    return options;
}

std::vector<std::string> commandLine(const fs::path& dir, const std::string& command,
                                     const Params& params) {
    std::vector<std::string> args = {std::string(), dir.parent_path().string(), command};
    for (const auto& param : params) {
        args.push_back("--" + param.first);
        args.push_back(param.second);
    }
    return args;
}

// Runs `step`; a failure is appended to `errors` as a copy and false returned.
template <typename Step>
bool recorded(HandlerErrors* errors, Step step) {
    try {
        step();
        return true;
    } catch (const HandlerFailure& e) {
        errors->push_back(boost::make_shared<HandlerFailure>(e));
    } catch (const run::ExecFailed& e) {
        errors->push_back(boost::make_shared<run::ExecFailed>(e));
    } catch (const std::runtime_error& e) {
        errors->push_back(boost::make_shared<std::runtime_error>(e));
    }
    return false;
}

// The handler directory `dir`, opened for one notice; empty, with the reason recorded in
// `errors`, when nothing there may run. A missing or refused directory is a handler failure
// like any other: the change that sends the notice is done by then.
std::optional<HandlerDirectory> openDirectory(const fs::path& dir, HandlerErrors* errors) {
    std::optional<HandlerDirectory> opened;
    recorded(errors, [&] { opened.emplace(HandlerDirectory::open(dir)); });
    return opened;
}

// Opens, checks and runs the handler `name` of `handlers`, with `args` (argument zero set
// here). Returns its output.
std::string run(const HandlerDirectory& handlers, const std::string& name,
                std::vector<std::string>& args, bool* outputCut = nullptr) {
    const HandlerProgram program = handlers.openProgram(name);
    args[0] = program.path().string();
    run::RunOptions options = runOptions(handlers, program);
    options.outputCut = outputCut;
    try {
        return run::forkexec_get_output(program.path(), args, options);
    } catch (const run::ExecFailed& e) {
        const auto id = std::find(args.begin(), args.end(), "--id");
        throw HandlerFailure(e, program.path().string(), args[2],
                             id != args.end() && id + 1 != args.end() ? *(id + 1) : std::string());
    }
}

// Runs the handler `name`; a failure is appended to `errors` and false returned.
bool runHandler(const HandlerDirectory& handlers, const std::string& name,
                std::vector<std::string>& args, HandlerErrors* errors, std::string* output,
                bool* outputCut = nullptr) {
    return recorded(errors, [&] {
        const std::string out = run(handlers, name, args, outputCut);
        if (output) *output = out;
    });
}

// Runs every handler of `dir` that may run, in the order of their names; refused ones are
// recorded as failures, and so is a directory where nothing may run.
void execute(const fs::path& dir, const std::string& command, const Params& params,
             HandlerErrors* errors) {
    const std::optional<HandlerDirectory> handlers = openDirectory(dir, errors);
    if (!handlers) return;
    std::vector<std::string> args = commandLine(dir, command, params);
    for (const std::string& name : handlers->candidates())
        runHandler(*handlers, name, args, errors, nullptr);
}

std::map<std::string, int> parseFeatures(const std::string& output) {
    std::map<std::string, int> features;
    for (std::string::size_type line = 0;;) {
        const std::string::size_type end = output.find('\n', line);
        if (end == std::string::npos) break;  // text after the last line break is ignored
        const std::string text = output.substr(line, end - line);
        const std::string::size_type space = text.find(' ');
        try {
            if (space == std::string::npos) throw boost::bad_lexical_cast();
            features[text.substr(0, space)] = boost::lexical_cast<int>(text.substr(space + 1));
        } catch (const boost::bad_lexical_cast&) {
            throw std::runtime_error("Invalid handler output: " + output.substr(line));
        }
        line = end + 1;
    }
    return features;
}

}  // namespace

std::vector<fs::path> Handlers::programs() const {
    std::vector<fs::path> programs;
    try {
        for (const HandlerEntry& entry : HandlerDirectory::open(dir).entries()) {
            if (entry.verdict == HandlerEntry::Runs) programs.push_back(dir / entry.name);
        }
    } catch (const std::runtime_error&) {
        // Nothing there runs.
    }
    return programs;
}

std::vector<HandlerEntry> Handlers::entries() const {
    return HandlerDirectory::open(dir).entries();
}

void Handlers::setDefaultTimeLimit(std::chrono::seconds limit) { defaultLimit = limit; }
std::chrono::seconds Handlers::defaultTimeLimit() { return defaultLimit; }

Handlers::Handlers(const std::string& dir, HandlerErrors* errors)
    : dir(dir),
      errors(errors),
      versions(boost::make_shared<std::map<fs::path, std::map<std::string, int>>>()) {}

void Handlers::setRepository(Repository* repository) {
    dir = fs::path(repository->getPath()) / "restart";
}

void Handlers::install(const std::string& id, const std::string& product,
                       const std::string& replace) {
    Params params = {{"id", id}, {"product", product}};
    if (!replace.empty()) params.emplace_back("replace", replace);
    execute(dir, "install", params, errors);
}

void Handlers::remove(const std::string& id, const std::string& product,
                      const std::string& instanceid) {
    Params params = {{"id", id}, {"product", product}};
    if (!instanceid.empty()) params.emplace_back("instanceid", instanceid);
    execute(dir, "remove", params, errors);
}

void Handlers::reschedule(const std::string& id, const std::string& updateTime) {
    execute(dir, "reschedule", {{"id", id}, {"update-time", updateTime}}, errors);
}

int Handlers::get_handler_version(const fs::path& handler, const std::string& command) const {
    return handlerVersion(HandlerDirectory::open(handler.parent_path()),
                          handler.filename().string(), command);
}

int Handlers::handlerVersion(const HandlerDirectory& handlers, const std::string& name,
                             const std::string& command) const {
    const fs::path handler = handlers.path() / name;
    auto cached = versions->find(handler);
    if (cached == versions->end()) {
        std::vector<std::string> args = commandLine(handlers.path(), "features", {});
        const std::map<std::string, int> features = parseFeatures(run(handlers, name, args));
        cached = versions->emplace(handler, features).first;
    }
    const auto found = cached->second.find(command);
    if (found != cached->second.end()) return found->second;
    const bool basic = command == "install" || command == "remove" || command == "reschedule" ||
                       command == "products";
    return basic ? 1 : -1;
}

std::string Handlers::getNewInstance(const std::string& product) const {
    const std::optional<HandlerDirectory> handlers = openDirectory(dir, errors);
    if (!handlers) return std::string();
    std::vector<std::string> args =
        commandLine(dir, "new_instance", {{"version", "1"}, {"product", product}});
    for (const std::string& name : handlers->candidates()) {
        int version = 0;
        if (!recorded(errors, [&] { version = handlerVersion(*handlers, name, "new_instance"); }))
            continue;
        std::string output;
        bool cut = false;
        if (version != 1 || !runHandler(*handlers, name, args, errors, &output, &cut)) continue;
        // A reply past the output bound is no reply: its one whole line may be the bound's
        // own "[N more bytes dropped]".
        if (cut) {
            errors->push_back(boost::make_shared<std::runtime_error>("Invalid output: " + output));
            continue;
        }
        const std::string::size_type newline = output.find('\n');
        if (newline == std::string::npos) continue;
        if (newline + 1 == output.size()) return output.substr(0, newline);
        errors->push_back(boost::make_shared<std::runtime_error>("Invalid output: " + output));
    }
    return std::string();
}

std::map<std::string, std::map<std::string, std::string>> Handlers::getInstances() const {
    std::map<std::string, std::map<std::string, std::string>> instances;
    const std::optional<HandlerDirectory> handlers = openDirectory(dir, errors);
    if (!handlers) return instances;
    std::vector<std::string> plain = commandLine(dir, "products", {});
    std::vector<std::string> second = commandLine(dir, "products", {{"version", "2"}});
    for (const std::string& name : handlers->candidates()) {
        int version = 0;
        if (!recorded(errors, [&] { version = handlerVersion(*handlers, name, "products"); }))
            continue;
        std::string output;
        if (version == 1 || version == -1) {
            if (!runHandler(*handlers, name, plain, errors, &output)) continue;
        } else if (version >= 2) {
            if (!runHandler(*handlers, name, second, errors, &output)) continue;
        } else {
            continue;
        }
        std::string::size_type line = 0;
        for (;;) {
            const std::string::size_type end = output.find('\n', line);
            if (end == std::string::npos) break;
            const std::string text = output.substr(line, end - line);
            const std::string::size_type tab1 = text.find('\t');
            const std::string::size_type tab2 =
                tab1 == std::string::npos ? std::string::npos : text.find('\t', tab1 + 1);
            if (tab1 == std::string::npos ||
                (tab2 != std::string::npos && text.find('\t', tab2 + 1) != std::string::npos))
                break;
            const std::string name = text.substr(0, tab1);
            if (tab2 == std::string::npos) {
                instances[""][name] = text.substr(tab1 + 1);
            } else {
                instances[text.substr(tab2 + 1)][name] = text.substr(tab1 + 1, tab2 - tab1 - 1);
            }
            line = end + 1;
        }
        if (line < output.size())
            errors->push_back(
                boost::make_shared<std::runtime_error>("Invalid output: " + output.substr(line)));
    }
    return instances;
}

std::string handlerFailureText(const std::runtime_error& error) {
    const auto* failure = dynamic_cast<const HandlerFailure*>(&error);
    if (!failure) return error.what();
    // "PATH failed", "PATH timed out after 60 s", "PATH crashed": the words after the path.
    std::string how = failure->std::runtime_error::what();
    if (how.compare(0, failure->handler.size() + 1, failure->handler + " ") == 0)
        how.erase(0, failure->handler.size() + 1);
    if (failure->hasExitCode) how = "exit status " + std::to_string(failure->exitCode);
    std::string text =
        "Handler " + failure->handler + " failed on " + failure->command + ": " + how;
    const std::string firstLine = failure->errorOutput.substr(0, failure->errorOutput.find('\n'));
    if (!firstLine.empty()) text += ": " + firstLine;
    return text;
}

}  // namespace key
}  // namespace velmora
