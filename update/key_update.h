// One key's update: ask its key server and carry the answer out through the repository
// (install the newer key, reschedule, or report). Shared by the service and qv-keyctl.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "key/dates.h"
#include "update/key_server_client.h"

namespace velmora {
namespace key {

class Repository;

// What one update of one key did (or, in a dry run, would do).
struct UpdateOutcome {
    enum Kind {
        Updated,   // a newer key is installed
        Current,   // the key is the newest; asked again later
        Revoked,   // the server revoked it; it stays installed and is asked about again later
        Failed,    // no usable answer: nothing changed
        NoServer,  // the key names no key server: nothing to ask
    };
    Kind kind = Failed;
    std::string id;     // the key that asked
    std::string newId;  // Updated: the key installed in its place
    // When the key (the new one, after an update) is next due; not-a-date-time after a failure.
    DateTime nextCheck;
    // The server's message, or why the attempt failed. Never holds the update ticket.
    std::string message;
    // Failed: the earliest next attempt the server asked for; zero when it asked for none.
    std::chrono::seconds retryAfter{0};
    // The notices the handlers hear (or would hear), as "install ID PRODUCT [replacing ID]" or
    // "reschedule ID TIME".
    std::vector<std::string> notices;
};

// The kind as a word: "updated", "current", "revoked", "failed", "no-server".
const char* outcomeName(UpdateOutcome::Kind kind);
// The kind a word names; false for a word that names none.
bool outcomeKindNamed(const std::string& name, UpdateOutcome::Kind& kind);

// A next question comes at least this long after an answer, whatever time the server names.
constexpr std::chrono::minutes kMinimumNextCheck{5};
// Without a time from the server, the next question comes this long after an answer.
constexpr std::chrono::hours kDefaultNextCheck{24};

// When to ask next after an answer at `now`: the server's `nextCheck` (or `now` plus a day when
// it named none, and never sooner than five minutes from now) plus a random delay of up to an
// hour, so that a fleet of servers does not ask at the same second.
DateTime nextQuestionTime(const DateTime& nextCheck, const DateTime& now);

// Asks the key server of key `id` for a newer key and acts on the answer: installs an update
// (keeping the old key's instance id and a backup of its document) and writes when the key is
// next due. With `dryRun` it asks and reads the answer but changes nothing. Throws only what
// the lookup of `id` throws; everything after is the outcome.
UpdateOutcome updateKey(Repository& repository, const std::string& id,
                        const KeyServerOptions& options, bool dryRun);

}  // namespace key
}  // namespace velmora
