// Which key is due next, what each attempt gave, and the backoff after failures.
#include "service/key_scheduler.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>
#include <vector>

#include "key/index_file.h"
#include "key/random.h"
#include "key/repository.h"
#include "service/report.h"
#include "service/service.h"

namespace velmora {
namespace key {

namespace {

using boost::posix_time::hours;
using boost::posix_time::seconds;

// Both bounds are in seconds: the ceiling for the first failure's wait and the cap it grows to.
const long kFirstBackoff = 5 * 60;
const long kLongestBackoff = 6 * 60 * 60;
// A key this close to its expiry while its updates fail is an error, said once a day.
const int kExpiryAlarmDays = 7;

std::string serverSays(const std::string& message) {
    return message.empty() ? std::string() : " (server: " + message + ")";
}

// The journal fields of a line about key `id` and, after an update, its successor `next`.
LogFields keyFields(const Repository& repository, const std::string& id,
                    const std::string& next = std::string()) {
    // After an update the line carries QV_KEY_ID twice, for the old and the new key, and the
    // product is looked up under the new one.
    LogFields fields{{"QV_KEY_ID", id}};
    if (!next.empty()) fields.emplace_back("QV_KEY_ID", next);
    try {
        fields.emplace_back("QV_PRODUCT",
                            repository.getKeyById(next.empty() ? id : next)->getProduct());
    } catch (const std::exception&) {
        // Gone meanwhile: the id says which key it was.
    }
    return fields;
}

}  // namespace

// The ceiling starts at 300 s and doubles for each failure after the first: 600 for the second,
// 19200 for the seventh. The eighth would give 38400, which the cap brings down to 21600. The loop
// ends once the cap is reached, so a long run of failures cannot overflow the ceiling. The 1 added
// keeps the wait above zero when the draw is 0.
boost::posix_time::time_duration backoffDelay(int failures) {
    long ceiling = kFirstBackoff;
    for (int i = 1; i < failures && ceiling < kLongestBackoff; ++i) ceiling *= 2;
    ceiling = std::min(ceiling, kLongestBackoff);
    return seconds(1 + static_cast<long>(random::make_random(static_cast<unsigned>(ceiling))));
}

// The repository is borrowed: the caller keeps it alive until replaceRepository() hands over
// another or the scheduler is gone.
KeyScheduler::KeyScheduler(Repository* repository, KeyServerOptions options)
    : repository_(repository), options_(std::move(options)) {}

// The backoff holds only while the repository still gives the time it gave at the failure. A key
// due at 10:00 with a retry at 10:04 is due at 10:04; rescheduled to 12:00, it no longer matches
// backoffFrom and is due at 12:00. A retry can only postpone a key, never bring it forward.
DateTime KeyScheduler::dueTime(const std::string& id) const {
    DateTime due = repository_->getActiveKeyUpdateTime(id);
    const auto state = states_.find(id);
    if (state != states_.end() && !state->second.retryAt.is_not_a_date_time() &&
        state->second.backoffFrom == due && state->second.retryAt > due)
        due = state->second.retryAt;
    return due;
}

DateTime KeyScheduler::nextDueTime() const { return nextDue().second; }

std::pair<std::string, DateTime> KeyScheduler::nextDue() const {
    std::pair<std::string, DateTime> next(std::string(), TIME_NEVER);
    const auto all = repository_->getAllKeys();
    for (auto key = all.first; key != all.second; ++key) {
        const DateTime due = dueTime(key->getId());
        // The strict comparison keeps the first of several keys due at the same time, and leaves
        // the id empty when no key's time is before TIME_NEVER.
        if (due < next.second) next = {key->getId(), due};
    }
    return next;
}

void KeyScheduler::runDueWork() {
    const DateTime now = get_current_time();
    // Each change re-reads the repository, so the ids are taken first.
    std::vector<std::string> due;
    const auto all = repository_->getAllKeys();
    for (auto key = all.first; key != all.second; ++key) {
        // A key due exactly now counts as due.
        if (!(now < dueTime(key->getId()))) due.push_back(key->getId());
    }
    for (const std::string& id : due) {
        // A stop takes effect between keys; those left over keep their due times.
        if (needStop()) return;
        // Taken anew for each key, since the updates before it may have taken long and the backoff
        // counts from this time.
        const DateTime started = get_current_time();
        try {
            update(id, started);
        } catch (const std::exception& e) {
            // One key's trouble never takes the service down.
            UpdateOutcome outcome;
            outcome.id = id;
            outcome.message = e.what();
            failed(id, outcome, started);
        }
    }
}

// Makes one attempt and records it. Updated and Failed return from within the switch; Current,
// Revoked and a rescheduled NoServer go on to the common end, which clears the backoff.
void KeyScheduler::update(const std::string& id, const DateTime& now) {
    UpdateOutcome outcome;
    try {
        outcome = updateKey(*repository_, id, options_, false);
    } catch (const std::exception& e) {
        // The key went away since the pass began.
        logMessage(LOG_INFO, "Key " + id + " is no longer in the repository: " + e.what(),
                   {{"QV_KEY_ID", id}});
        states_.erase(id);
        return;
    }
    const std::string next =
        outcome.nextCheck.is_not_a_date_time() ? std::string() : handlerTimeText(outcome.nextCheck);
    switch (outcome.kind) {
        case UpdateOutcome::Updated:
            logMessage(LOG_INFO,
                       "Key " + id + " updated to " + outcome.newId + "; next check at " + next +
                           serverSays(outcome.message),
                       keyFields(*repository_, id, outcome.newId));
            // The old id is dropped before the successor's entry is filled, so the failures
            // counted for the old key do not pass to the new one.
            states_.erase(id);
            states_[outcome.newId].last = outcome;
            states_[outcome.newId].attempted = now;
            states_[outcome.newId].lastSuccess = now;
            return;
        case UpdateOutcome::Current:
            logMessage(
                LOG_INFO,
                "Key " + id + " is current; next check at " + next + serverSays(outcome.message),
                keyFields(*repository_, id));
            break;
        case UpdateOutcome::Revoked:
            logMessage(LOG_WARNING,
                       "Key " + id + " was revoked by its key server: " +
                           (outcome.message.empty() ? "(no message)" : outcome.message) +
                           "; it stays installed, next check at " + next,
                       keyFields(*repository_, id));
            break;
        case UpdateOutcome::NoServer:
            try {
                // No server has named a next check, so a new time is stored in the repository;
                // otherwise the key would stay due and come up again in every pass. It is read
                // back so that the outcome shows what was stored.
                repository_->modifyUpdateTime(id, nextQuestionTime(DateTime(), now));
                outcome.nextCheck = repository_->getActiveKeyUpdateTime(id);
                logMessage(LOG_INFO,
                           outcome.message + "; next due at " + handlerTimeText(outcome.nextCheck),
                           keyFields(*repository_, id));
            } catch (const std::exception& e) {
                // With no new time stored, the backoff is what keeps the key from being due again
                // at once.
                outcome.kind = UpdateOutcome::Failed;
                outcome.message = std::string("Cannot reschedule: ") + e.what();
                failed(id, outcome, now);
                return;
            }
            break;
        case UpdateOutcome::Failed:
            failed(id, outcome, now);
            return;
    }
    KeyState& state = states_[id];
    // Read before the reset below wipes it. NoServer is not an answer from a server, so it keeps
    // the earlier time.
    const DateTime lastSuccess = outcome.kind == UpdateOutcome::NoServer ? state.lastSuccess : now;
    // Clears the failure count, the retry time and the last alarm together: the next failure
    // starts from the shortest backoff again.
    state = KeyState();
    state.last = outcome;
    state.attempted = now;
    state.lastSuccess = lastSuccess;
}

void KeyScheduler::failed(const std::string& id, const UpdateOutcome& outcome,
                          const DateTime& now) {
    KeyState& state = states_[id];
    state.last = outcome;
    state.attempted = now;
    ++state.failures;
    // Ties the backoff to the key's present time; dueTime() ignores retryAt once the two differ.
    state.backoffFrom = repository_->getActiveKeyUpdateTime(id);
    DateTime retry = now + backoffDelay(state.failures);
    // The server's wait is a lower bound: with a drawn delay of 40 s and a retryAfter of 600, the
    // next attempt comes after 600 s. It may exceed the longest backoff.
    if (outcome.retryAfter.count() > 0)
        retry = std::max(retry, now + seconds(outcome.retryAfter.count()));
    state.retryAt = retry;
    // Warns at attempts 1, 11, 21 and so on, so that a long outage does not fill the log.
    if (state.failures % 10 == 1) {
        logMessage(LOG_WARNING,
                   "Update of key " + id + " failed (attempt " + std::to_string(state.failures) +
                       "): " + outcome.message + "; next attempt at " + handlerTimeText(retry),
                   keyFields(*repository_, id));
    }
    KeyPtr key;
    try {
        key = repository_->getKeyById(id);
    } catch (const std::exception&) {
        return;
    }
    const Date expiry = expirationDate(*key);
    // With 7 days left nothing is said yet; the alarm starts at 6 and goes on after the expiry,
    // when the difference is negative.
    if (expiry.is_special() || (expiry - now.date()).days() >= kExpiryAlarmDays) return;
    if (!state.lastAlarm.is_not_a_date_time() && now - state.lastAlarm < hours(24)) return;
    state.lastAlarm = now;
    const long days = (expiry - now.date()).days();
    logMessage(LOG_ERR,
               "Key " + id + (days < 0 ? " expired on " : " expires on ") +
                   boost::gregorian::to_iso_extended_string(expiry) +
                   " and cannot be updated: " + outcome.message,
               keyFields(*repository_, id));
}

void KeyScheduler::restoreState(const std::string& id, const KeyState& state) {
    try {
        // Called only for its exception, which tells that the key is gone.
        repository_->getKeyById(id);
    } catch (const std::exception&) {
        return;
    }
    KeyState& restored = states_[id] = state;
    // The backoff runs on from the key's time as it is now.
    restored.backoffFrom = repository_->getActiveKeyUpdateTime(id);
}

bool KeyScheduler::replaceRepository(Repository* repository) {
    // Set before the loop, whose lookups must go to the new repository. Keys found there keep
    // their state, backoff included.
    repository_ = repository;
    // Forget keys that are gone.
    for (auto state = states_.begin(); state != states_.end();) {
        try {
            repository_->getKeyById(state->first);
            ++state;
        } catch (const std::exception&) {
            // The lookup throws before the increment, so the iterator still stands on the missing
            // key; erase gives the one after it.
            state = states_.erase(state);
        }
    }
    return true;
}

}  // namespace key
}  // namespace velmora
