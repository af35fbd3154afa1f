// What a file's status says of its content: a file whose status is the same as when it was read
// still holds what was read, so a reader that keeps what it parsed can leave it unread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace velmora {
namespace key {

// A file changed within this many seconds before its stamp was taken may change again without
// its times moving: file systems keep times in clock ticks, some in whole seconds, and a write
// through a shared mapping moves them only when the page was clean (the kernel writes dirty
// pages back within about 35 seconds by default). A stamp of a file that changed so recently is
// never trusted.
constexpr int kStampSettleSeconds = 60;

class FileStamp {
  public:
    // No file: never the same as any.
    FileStamp() = default;
    // The stamp of a file whose status is `status`, taken now (before its content is read),
    // or at `now`.
    static FileStamp of(const struct stat& status);
    static FileStamp of(const struct stat& status, const struct timespec& now);

    // True when `status` is of the same file, unchanged since the stamp: same device, inode,
    // size, modification and change time, and the file had settled when the stamp was taken.
    bool unchanged(const struct stat& status) const;

  private:
    bool settled_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t size_ = 0;
    struct timespec modified_ = {0, 0};
    struct timespec changed_ = {0, 0};
};

}  // namespace key
}  // namespace velmora
