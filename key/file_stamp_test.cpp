// File stamps: which status counts as the same file, unchanged, and when a stamp is trusted.
#include "key/file_stamp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora {
namespace key {
namespace {

struct stat statusAt(time_t changed) {
    struct stat status = {};
    status.st_dev = 8;
    status.st_ino = 1234;
    status.st_size = 419;
    status.st_mtim = {changed - 5, 100};
    status.st_ctim = {changed, 200};
    return status;
}

TEST(FileStampTest, OnlyASettledFileWithEveryFieldTheSameIsUnchanged) {
    const time_t changed = 1800000000;
    const struct timespec settled = {changed + kStampSettleSeconds + 1, 0};
    const struct stat read = statusAt(changed);
    EXPECT_TRUE(FileStamp::of(read, settled).unchanged(read));
    EXPECT_FALSE(FileStamp().unchanged(read));

    const struct {
        const char* what;
        std::function<void(struct stat&)> change;
    } changes[] = {
        {"device", [](struct stat& s) { s.st_dev = 9; }},
        {"inode", [](struct stat& s) { s.st_ino = 1235; }},
        {"size", [](struct stat& s) { s.st_size = 420; }},
        {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec = 101; }},
        {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
        {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec = 201; }},
        {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec -= 1; }},
    };
    for (const auto& change : changes) {
        struct stat now = read;
        change.change(now);
        EXPECT_FALSE(FileStamp::of(read, settled).unchanged(now)) << change.what;
    }

    // Changed within the settling time before the stamp, or after the clock's reading (a clock
    // set back): never trusted, even with every field the same.
    for (const time_t taken : {changed + kStampSettleSeconds, changed, changed - 3600}) {
        EXPECT_FALSE(FileStamp::of(read, {taken, 999999999}).unchanged(read))
            << "taken " << taken - changed << " s after the change";
    }
}

}  // namespace
}  // namespace key
}  // namespace velmora
