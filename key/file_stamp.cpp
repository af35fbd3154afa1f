#include "key/file_stamp.h"

namespace velmora {
namespace key {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& status) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return of(status, now);
}

FileStamp FileStamp::of(const struct stat& status, const struct timespec& now) {
    FileStamp stamp;
    stamp.device_ = status.st_dev;
    stamp.inode_ = status.st_ino;
    stamp.size_ = status.st_size;
    stamp.modified_ = status.st_mtim;
    stamp.changed_ = status.st_ctim;
    // The change time cannot be set by the file's owner; a later change of the content moves
    // it past this one unless it falls in the same tick or the page was still dirty, which the
    // settling time rules out. A change time ahead of the clock (a clock set back) never
    // settles.
    stamp.settled_ = status.st_ctim.tv_sec < now.tv_sec - kStampSettleSeconds;
    return stamp;
}

bool FileStamp::unchanged(const struct stat& status) const {
    return settled_ && status.st_dev == device_ && status.st_ino == inode_ &&
           status.st_size == size_ && sameTime(status.st_mtim, modified_) &&
           sameTime(status.st_ctim, changed_);
}

}  // namespace key
}  // namespace velmora
