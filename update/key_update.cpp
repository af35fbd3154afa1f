// One key's update carried out: the key server asked, the newer key installed or the key
// rescheduled, and the outcome reported.
#include "update/key_update.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "key/index_file.h"
#include "key/key_conflicts.h"
#include "key/key_reader.h"
#include "key/key_server_address.h"
#include "key/random.h"
#include "key/repository.h"
#include "key/storable_text.h"

namespace velmora {
namespace key {

namespace {

// The time the repository writes for `requested`: never before the key's update date.
DateTime timeAsWritten(const Key& key, const DateTime& requested) {
    // With an update date of 2031-05-10, a request for 2031-05-07 13:05 gives the due time on the
    // 10th; a request for any moment from the start of the 10th on is kept. `updateKey` uses this
    // to foretell the time in a dry run, so it must agree with what the repository writes.
    return startOf(key.getUpdateDate()) > requested ? dueTimeOn(key.getUpdateDate()) : requested;
}

std::string rescheduleNotice(const std::string& id, const DateTime& time) {
    return "reschedule " + id + " " + handlerTimeText(time);
}

// Reads the server's document and checks that it may take the place of `old`.
KeyPtr replacementFor(const Key& old, const std::string& document) {
    const std::string id = old.getId();
    KeyPtr key;
    // Parsing and both requirements share one handler, so whatever is wrong with the document is
    // reported as an invalid key for this id, before the repository is touched.
    try {
        key = KeyReader().fromString(document, "");
        requireUsableKeyId(*key);
        requireStorableKey(*key);
    } catch (const std::exception& e) {
        throw ExUpdateFailed("Update for " + id + " is not a valid key: " + e.what());
    }
    // A conflict is what is wanted here: it means the new key displaces the old one. Without it,
    // both would stay installed side by side.
    if (!isKeyConflicts(old, *key, false))
        throw ExUpdateFailed("Update for " + id + " is not a replacement: it is key " +
                             key->getId() + " of product \"" + key->getProduct() + "\"");
    return key;
}

// A server answers for the asking key alone: its key may replace no other key, nor take the
// id of another key, active or removed (lookups by id would then reach the wrong one, and a
// key added again leaves the history with its backup). A dry run refuses what the change would.
void requireOnlyReplacement(const Repository& repository, const Key& old, const Key& fresh) {
    // Ids are compared with their dots removed: TNL.1.0001 and TNL1.0.001 both become TNL10001 and
    // count as one id.
    const std::string asking = withoutDots(old.getId());
    const std::string id = withoutDots(fresh.getId());
    for (const KeyPtr& other : repository.getKeys()) {
        // The asking key is meant to be replaced, so it is left out of both checks below.
        if (withoutDots(other->getId()) == asking) continue;
        // Comes before the id check, so a key that fails both is reported as one that would be
        // replaced.
        if (isKeyConflicts(*other, fresh, false))
            throw ExUpdateFailed("Update for " + old.getId() + " would also replace key " +
                                 other->getId() + "; refused");
        if (withoutDots(other->getId()) == id)
            throw ExUpdateFailed("Update for " + old.getId() + " would take the id of key " +
                                 other->getId() + "; refused");
    }
    for (std::size_t i = 0; i < repository.getHistorySize(); ++i) {
        const XmlRpcValue item = repository.get_history_item(i);
        // Items without a number, or with one that is not a string, name no key to protect and are
        // passed over; `getString` is reached only after the type is known.
        if (!item.structHasKey(Repository::KEY_NUMBER)) continue;
        const XmlRpcValue number = item.structGetValue(Repository::KEY_NUMBER);
        if (number.getType() != XMLRPC_TYPE_STRING) continue;
        // The asking key's own earlier versions aside (its exact id), a removed key of the same
        // id, dots aside, is another key's: its history item and backup would go.
        const std::string removed = number.getString();
        // The second comparison is exact on purpose. For asking key TNL.1.0001, a removed
        // TNL.1.0001 is its own past and passes, while a removed TNL1.0.001 is refused if the new
        // id matches it without dots.
        if (withoutDots(removed) == id && removed != old.getId())
            throw ExUpdateFailed("Update for " + old.getId() +
                                 " would take the id of removed key " + removed + "; refused");
    }
}

UpdateOutcome failed(const std::string& id, const std::string& message,
                     std::chrono::seconds retryAfter) {
    // Starts from an empty outcome, so a new id, notices or time already filled in before the
    // failure are not reported.
    UpdateOutcome outcome;
    outcome.kind = UpdateOutcome::Failed;
    outcome.id = id;
    outcome.message = message;
    outcome.retryAfter = retryAfter;
    return outcome;
}

}  // namespace

const char* outcomeName(UpdateOutcome::Kind kind) {
    // Without a default label a compiler can warn about a kind that was added but not named; the
    // return after the switch covers values outside the enum.
    switch (kind) {
        case UpdateOutcome::Updated:
            return "updated";
        case UpdateOutcome::Current:
            return "current";
        case UpdateOutcome::Revoked:
            return "revoked";
        case UpdateOutcome::Failed:
            return "failed";
        case UpdateOutcome::NoServer:
            return "no-server";
    }
    return "failed";
}

bool outcomeKindNamed(const std::string& name, UpdateOutcome::Kind& kind) {
    // Searches through `outcomeName`, so the words stand in one place, but a new kind must be
    // added to this list too. `kind` is left untouched when nothing matches.
    for (const UpdateOutcome::Kind each :
         {UpdateOutcome::Updated, UpdateOutcome::Current, UpdateOutcome::Revoked,
          UpdateOutcome::Failed, UpdateOutcome::NoServer}) {
        if (name == outcomeName(each)) {
            kind = each;
            return true;
        }
    }
    return false;
}

DateTime nextQuestionTime(const DateTime& nextCheck, const DateTime& now) {
    // `count()` gives a bare number, so `hours` and `minutes` here must match the units of the two
    // constants.
    DateTime next = nextCheck.is_not_a_date_time()
                        ? now + boost::posix_time::hours(kDefaultNextCheck.count())
                        : nextCheck;
    const DateTime soonest = now + boost::posix_time::minutes(kMinimumNextCheck.count());
    if (next < soonest) next = soonest;
    // Added after the lower limit, so the delay can only move the time later. At 12:00 with a
    // server time of 09:00, the limit gives 12:05 and the result falls between 12:05 and 13:05.
    return next + boost::posix_time::seconds(random::make_random(3600));
}

UpdateOutcome updateKey(Repository& repository, const std::string& id,
                        const KeyServerOptions& options, bool dryRun) {
    // Outside the try block, so an unknown id reaches the caller as an exception instead of a
    // failed outcome.
    const KeyPtr old = repository.getKeyById(id);
    UpdateOutcome outcome;
    // The key's own spelling, which may place the dots differently from the `id` passed in; later
    // calls and messages use this one.
    outcome.id = old->getId();
    const std::string ticket = old->getUpdateTicket();
    const std::string address = keyServerUrl(*old, std::string());
    if (address.empty()) {
        outcome.kind = UpdateOutcome::NoServer;
        outcome.message = "Key " + outcome.id + " names no key server";
        return outcome;
    }
    try {
        const UpdateAnswer answer = askForUpdate(
            {address, outcome.id, old->getProduct(), ticket, old->getInstanceId()}, options);
        outcome.message = answer.message;
        // Drawn once, because it holds a random delay: the foretold time and the written time must
        // come from the same value.
        const DateTime next = nextQuestionTime(answer.nextCheck, get_current_time());
        if (answer.status != UpdateAnswer::Updated) {
            outcome.kind = answer.status == UpdateAnswer::Current ? UpdateOutcome::Current
                                                                  : UpdateOutcome::Revoked;
            // The forecast stands for a dry run; a real run replaces it with the time read back
            // from the repository.
            outcome.nextCheck = timeAsWritten(*old, next);
            if (!dryRun) {
                repository.modifyUpdateTime(outcome.id, next);
                outcome.nextCheck = repository.getActiveKeyUpdateTime(outcome.id);
            }
            outcome.notices.push_back(rescheduleNotice(outcome.id, outcome.nextCheck));
            return outcome;
        }
        const KeyPtr fresh = replacementFor(*old, answer.document);
        // Set before the checks, so they judge the key with the instance id it will be installed
        // under; `replaceKey` below gets the same id.
        if (fresh->getMultiple()) fresh->instanceId = old->getInstanceId();
        requireOnlyReplacement(repository, *old, *fresh);
        outcome.newId = fresh->getId();
        outcome.notices.push_back("install " + outcome.newId + " " + fresh->getProduct() +
                                  " replacing " + outcome.id);
        // Measured against the new key's update date, since the old key's no longer counts after
        // the replacement.
        outcome.nextCheck = timeAsWritten(*fresh, next);
        if (!dryRun) {
            try {
                repository.replaceKey(outcome.id, answer.document, true,
                                      fresh->getMultiple() ? old->getInstanceId() : std::string());
            } catch (const ExReplaceRefused& e) {
                // A refusal that names another key gets the same wording as
                // `requireOnlyReplacement`, so it reads alike wherever it is found.
                if (e.other.empty())
                    throw ExUpdateFailed("Update for " + outcome.id + ": " + e.what());
                throw ExUpdateFailed("Update for " + outcome.id + " would also replace key " +
                                     e.other + "; refused");
            } catch (const std::exception& e) {
                throw ExUpdateFailed("Cannot install the update for " + outcome.id + ": " +
                                     e.what());
            }
            outcome.kind = UpdateOutcome::Updated;
            // Has its own handler because the key is already installed: the outer ones would
            // report this as a failed update. The note takes the place of the server's message.
            try {
                repository.modifyUpdateTime(outcome.newId, next);
            } catch (const std::exception& e) {
                // The new key is in; it stays due on its own update date.
                outcome.message = std::string("its next update time was not written: ") +
                                  withoutSecret(e.what(), ticket);
            }
            outcome.nextCheck = repository.getActiveKeyUpdateTime(outcome.newId);
        }
        outcome.kind = UpdateOutcome::Updated;
        outcome.notices.push_back(rescheduleNotice(outcome.newId, outcome.nextCheck));
    } catch (const ExUpdateFailed& e) {
        // Must precede the general handler, which would also match this type and lose the server's
        // requested wait. The text is masked again because it can quote a parser or repository
        // error.
        return failed(outcome.id, withoutSecret(e.what(), ticket), e.retryAfter());
    } catch (const std::exception& e) {
        return failed(outcome.id, withoutSecret(e.what(), ticket), std::chrono::seconds(0));
    }
    return outcome;
}

}  // namespace key
}  // namespace velmora
