// The service's key updates: which key is due when, each update's outcome, and the backoff
// after failures.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "key/dates.h"
#include "update/key_server_client.h"
#include "update/key_update.h"

namespace velmora {
namespace key {

class Repository;

// Asks the key servers about due keys, one key after another, and acts on their answers: an
// update is installed, a key that is current or revoked is asked about again when its server
// says (or in a day). A failed attempt is retried with exponential backoff and full jitter, kept
// out of the repository, so that the index and the handlers see nothing of it (the service
// keeps the results in its key updates file).
class KeyScheduler {
  public:
    KeyScheduler(Repository* repository, KeyServerOptions options);
    // The earliest time a key is due ("instant" is due at once), its backoff included; positive
    // infinity when there is none.
    DateTime nextDueTime() const;
    void runDueWork();
    bool replaceRepository(Repository* repository);

    // What the service remembers of a key between attempts.
    struct KeyState {
        int failures = 0;      // failed attempts in a row
        DateTime retryAt;      // the next attempt after a failure
        DateTime backoffFrom;  // the key's update time when the backoff began: a time set since
                               // (an operator's reschedule) ends the backoff
        DateTime lastAlarm;    // the last error about an expiry near while updates fail
        UpdateOutcome last;    // the last attempt's outcome
        DateTime attempted;    // when it was made
        DateTime lastSuccess;  // the last answer from the key's server
    };
    const std::map<std::string, KeyState>& states() const { return states_; }
    // Takes over what an earlier run of the service knew of key `id`; nothing when the
    // repository no longer has that key.
    void restoreState(const std::string& id, const KeyState& state);
    // The key due first and its time (backoff included); an empty id when none is ever due.
    std::pair<std::string, DateTime> nextDue() const;

  private:
    DateTime dueTime(const std::string& id) const;
    void update(const std::string& id, const DateTime& now);
    void failed(const std::string& id, const UpdateOutcome& outcome, const DateTime& now);

    Repository* repository_;
    KeyServerOptions options_;
    std::map<std::string, KeyState> states_;
};

// The wait before attempt `failures` + 1: a random time up to 5 minutes doubled per failure
// and at most 6 hours, at least one second.
boost::posix_time::time_duration backoffDelay(int failures);

}  // namespace key
}  // namespace velmora
