#include "service/key_scheduler.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <vector>

#include "key/repository.h"
#include "service/report.h"

namespace velmora {
namespace key {

namespace {
const boost::posix_time::hours kOneDay(24);
}

KeyScheduler::KeyScheduler(Repository* repository) : repository_(repository) {}

DateTime KeyScheduler::dueTime(const std::string& id) const {
    DateTime due = repository_->getActiveKeyUpdateTime(id);
    const auto retry = retryAt_.find(id);
    if (retry != retryAt_.end() && retry->second > due) due = retry->second;
    return due;
}

DateTime KeyScheduler::nextDueTime() const {
    DateTime next = TIME_NEVER;
    const auto all = repository_->getAllKeys();
    for (auto key = all.first; key != all.second; ++key)
        next = std::min(next, dueTime(key->getId()));
    return next;
}

void KeyScheduler::runDueWork() {
    const DateTime now = get_current_time();
    // Each change re-reads the repository, so the ids are taken first.
    std::vector<std::string> due;
    const auto all = repository_->getAllKeys();
    for (auto key = all.first; key != all.second; ++key) {
        if (!(now < dueTime(key->getId()))) due.push_back(key->getId());
    }
    for (const std::string& id : due) {
        try {
            repository_->modifyUpdateTime(id, now + kOneDay);
            retryAt_.erase(id);
        } catch (const std::exception& e) {
            reportMessage("Cannot reschedule key " + id + ": " + e.what());
            retryAt_[id] = now + kOneDay;
        } catch (...) {
            reportMessage("Cannot reschedule key " + id + ": unknown error");
            retryAt_[id] = now + kOneDay;
        }
    }
}

bool KeyScheduler::replaceRepository(Repository* repository) {
    repository_ = repository;
    return true;
}

}  // namespace key
}  // namespace velmora
