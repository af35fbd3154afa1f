#include "key/handlers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <utility>
#include <vector>

#include "key/account.h"
#include "key/errors.h"
#include "key/file_ops.h"
#include "key/repository.h"
#include "run/forkexec.h"

namespace velmora {
namespace key {

namespace fs = boost::filesystem;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

std::chrono::seconds defaultLimit{60};

// How a handler of the directory `dir` is run: bounded, with a fixed environment, and, when the
// caller is root, as the account that owns the repository, so that whoever can write into the
// repository never gets to run a program as root.
run::RunOptions runOptions(const fs::path& dir) {
    run::RunOptions options = run::handlerRunOptions(defaultLimit);
    if (::geteuid() == 0) {
        options.changeIdentity = true;
        options.identity = repositoryOwnerIdentity(dir.parent_path());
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

// Runs the handler at `entry`; a failure is appended to `errors` and false returned.
bool runHandler(const fs::path& entry, std::vector<std::string>& args, HandlerErrors* errors,
                std::string* output) {
    args[0] = entry.string();
    return recorded(errors, [&] {
        try {
            const std::string out =
                run::forkexec_get_output(entry, args, runOptions(entry.parent_path()));
            if (output) *output = out;
        } catch (const run::ExecFailed& e) {
            throw HandlerFailure(e, entry.string(), args[2]);
        }
    });
}

// The entries of the handler directory. Never a link: a root caller would list, and name in its
// errors, whatever directory it points to.
std::vector<fs::path> listHandlers(const fs::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw FilesystemError("Refusing a symbolic link", dir.string(), 0);
    return listDirectory(dir);
}

// Every entry of the handler directory is a handler, whatever its type, taken in the order the
// directory lists them; a directory that cannot be listed raises the file-system library's error.
void execute(const fs::path& dir, const std::string& command, const Params& params,
             HandlerErrors* errors) {
    std::vector<std::string> args = commandLine(dir, command, params);
    for (const fs::path& entry : listHandlers(dir)) runHandler(entry, args, errors, nullptr);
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

std::vector<fs::path> Handlers::programs() const { return listHandlers(dir); }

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
    auto cached = versions->find(handler);
    if (cached == versions->end()) {
        std::vector<std::string> args = commandLine(dir, "features", {});
        args[0] = handler.string();
        const std::map<std::string, int> features =
            parseFeatures(run::forkexec_get_output(handler, args, runOptions(dir)));
        cached = versions->emplace(handler, features).first;
    }
    const auto found = cached->second.find(command);
    if (found != cached->second.end()) return found->second;
    const bool basic = command == "install" || command == "remove" || command == "reschedule" ||
                       command == "products";
    return basic ? 1 : -1;
}

std::string Handlers::getNewInstance(const std::string& product) const {
    std::vector<std::string> args =
        commandLine(dir, "new_instance", {{"version", "1"}, {"product", product}});
    for (const fs::path& entry : listHandlers(dir)) {
        int version = 0;
        if (!recorded(errors, [&] { version = get_handler_version(entry, "new_instance"); }))
            continue;
        std::string output;
        if (version != 1 || !runHandler(entry, args, errors, &output)) continue;
        const std::string::size_type newline = output.find('\n');
        if (newline == std::string::npos) continue;
        if (newline + 1 == output.size()) return output.substr(0, newline);
        errors->push_back(boost::make_shared<std::runtime_error>("Invalid output: " + output));
    }
    return std::string();
}

std::map<std::string, std::map<std::string, std::string>> Handlers::getInstances() const {
    std::map<std::string, std::map<std::string, std::string>> instances;
    std::vector<std::string> plain = commandLine(dir, "products", {});
    std::vector<std::string> second = commandLine(dir, "products", {{"version", "2"}});
    for (const fs::path& entry : listHandlers(dir)) {
        int version = 0;
        if (!recorded(errors, [&] { version = get_handler_version(entry, "products"); })) continue;
        std::string output;
        if (version == 1 || version == -1) {
            if (!runHandler(entry, plain, errors, &output)) continue;
        } else if (version >= 2) {
            if (!runHandler(entry, second, errors, &output)) continue;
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

}  // namespace key
}  // namespace velmora
