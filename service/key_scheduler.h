#pragma once

#include <map>
#include <string>

#include "key/dates.h"

namespace velmora {
namespace key {

class Repository;

// Moves keys that are due for an update one day ahead, which tells the product handlers
// "reschedule". A key whose change fails is reported and left alone for a day, so that one bad
// key neither restarts the service nor keeps the loop busy.
class KeyScheduler {
  public:
    explicit KeyScheduler(Repository* repository);
    // The earliest "update_time" of the active keys ("instant" is due at once); positive
    // infinity when there is none.
    DateTime nextDueTime() const;
    void runDueWork();
    bool replaceRepository(Repository* repository);

  private:
    DateTime dueTime(const std::string& id) const;

    Repository* repository_;
    // Keys whose change failed, with the time they are tried again.
    std::map<std::string, DateTime> retryAt_;
};

}  // namespace key
}  // namespace velmora
