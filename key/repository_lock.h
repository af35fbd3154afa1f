// The repository's shared and exclusive locks, taken through its "lock" directory.
#pragma once

#include <boost/filesystem/path.hpp>

#include "key/lock_file.h"

namespace velmora {
namespace key {

// The repository lock, DIR/"lock"/"repository": shared for reading passes, exclusive for every
// change. Never upgraded: a holder of a shared lock releases it before it waits for an exclusive
// one.
class RepositoryLock : public LockFile {
  public:
    enum LockType { Shared = 0, Exclusive = 1 };

    RepositoryLock(const boost::filesystem::path& repositoryDir, LockType type);
    // The lock file inside the open "lock" directory of a repository.
    RepositoryLock(const Directory& lockDir, LockType type);

    static boost::filesystem::path lockPath(const boost::filesystem::path& repositoryDir);
};

// The same file, exclusive and never waiting: fails at once while any process holds a lock on it.
class KAAccessLock : public LockFile {
  public:
    explicit KAAccessLock(const boost::filesystem::path& repositoryDir);
    explicit KAAccessLock(const Directory& lockDir);
};

}  // namespace key
}  // namespace velmora
