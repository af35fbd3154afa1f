// What a repository tells the parties that act on its changes (the product handlers).
#pragma once

#include <map>
#include <string>

namespace velmora {
namespace key {

class Repository;

// What a repository tells its product handlers, and asks them.
class RepositoryHandler {
  public:
    virtual ~RepositoryHandler() = default;
    virtual void install(const std::string& id, const std::string& product,
                         const std::string& replace) = 0;
    virtual void remove(const std::string& id, const std::string& product,
                        const std::string& instanceid) = 0;
    virtual void reschedule(const std::string& id, const std::string& updateTime) = 0;
    // Instance identifier -> (product name -> version).
    virtual std::map<std::string, std::map<std::string, std::string>> getInstances() const = 0;
    virtual std::string getNewInstance(const std::string& product) const = 0;
    virtual void setRepository(Repository* repository) = 0;
};

}  // namespace key
}  // namespace velmora
