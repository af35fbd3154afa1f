// The product handlers of a repository's "restart" directory: the notices they are sent and the
// questions they answer.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "key/handler_directory.h"
#include "key/repository_handler.h"
#include "run/exec_failed.h"

namespace velmora {
namespace key {

using HandlerErrors = std::list<boost::shared_ptr<std::runtime_error>>;

// A handler run that failed: the runner's error, with the handler, the command it was told and
// the key that command was about (its "--id"; empty for commands about no key).
class HandlerFailure : public run::ExecFailed {
  public:
    HandlerFailure(const run::ExecFailed& failure, std::string handlerPath, std::string commandName,
                   std::string key = std::string())
        : run::ExecFailed(failure),
          handler(std::move(handlerPath)),
          command(std::move(commandName)),
          keyId(std::move(key)) {}
    std::string handler;
    std::string command;
    std::string keyId;
};

// One handler error as the service logs it and qv-keyctl warns of it: "Handler PATH failed on
// COMMAND: exit status 3: FIRST LINE OF ITS ERROR OUTPUT" (or "…: timed out after 60 s",
// "…: crashed"); an error that is no HandlerFailure (a refused handler) as it stands.
std::string handlerFailureText(const std::runtime_error& error);

// The product handler programs in a repository's "restart" directory. Every program there that
// may run (HandlerDirectory says which) is run for every notice, in the order of their names;
// a failing or refused program never stops the others: its error is appended to the
// repository's list of handler errors, and so is the reason why nothing there may run.
class Handlers : public RepositoryHandler {
  public:
    // `dir` is the handler directory (empty until setRepository); `errors` is not owned.
    Handlers(const std::string& dir, HandlerErrors* errors);

    void install(const std::string& id, const std::string& product,
                 const std::string& replace) override;
    void remove(const std::string& id, const std::string& product,
                const std::string& instanceid) override;
    void reschedule(const std::string& id, const std::string& updateTime) override;
    std::map<std::string, std::map<std::string, std::string>> getInstances() const override;
    std::string getNewInstance(const std::string& product) const override;
    // The handler directory becomes the repository's directory followed by "restart".
    void setRepository(Repository* repository) override;

    // The version of `command` that `handler` declares through its "features" command. The
    // answer is cached per handler; a failing or malformed "features" run caches nothing.
    int get_handler_version(const boost::filesystem::path& handler,
                            const std::string& command) const;

    const boost::filesystem::path& getDir() const { return dir; }
    // The handler programs that a notice runs, in the order they run (none when the directory
    // is refused).
    std::vector<boost::filesystem::path> programs() const;
    // Every entry of the handler directory with what a notice does with it; the directory's
    // refusal is raised.
    std::vector<HandlerEntry> entries() const;

    // How long one handler run may take before it is killed; 60 s unless the program that uses
    // the library sets another default (the service and qv-keyctl read it from their settings).
    static void setDefaultTimeLimit(std::chrono::seconds limit);
    static std::chrono::seconds defaultTimeLimit();

  private:
    int handlerVersion(const HandlerDirectory& handlers, const std::string& name,
                       const std::string& command) const;

    boost::filesystem::path dir;
    HandlerErrors* errors;
    boost::shared_ptr<std::map<boost::filesystem::path, std::map<std::string, int>>> versions;
};

}  // namespace key
}  // namespace velmora
