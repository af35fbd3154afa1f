// The repository's locks (shared, exclusive, and the key-server access lock) on its lock file,
// by path or through the "lock" directory's descriptor.
#include "key/repository_lock.h"

namespace velmora {
namespace key {

boost::filesystem::path RepositoryLock::lockPath(const boost::filesystem::path& repositoryDir) {
    return repositoryDir / "lock" / "repository";
}

RepositoryLock::RepositoryLock(const boost::filesystem::path& repositoryDir, LockType type)
    : LockFile(lockPath(repositoryDir).string(), true, type == Exclusive) {}

RepositoryLock::RepositoryLock(const Directory& lockDir, LockType type)
    : LockFile(lockDir, "repository", true, type == Exclusive) {}

KAAccessLock::KAAccessLock(const Directory& lockDir)
    : LockFile(lockDir, "repository", false, true) {}

KAAccessLock::KAAccessLock(const boost::filesystem::path& repositoryDir)
    : LockFile(RepositoryLock::lockPath(repositoryDir).string(), false, true) {}

}  // namespace key
}  // namespace velmora
