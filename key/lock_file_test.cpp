// Record locks between real processes: shared, exclusive, time-outs and the holder.
#include "key/lock_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "key/errors.h"
#include "key/repository_lock.h"
#include "tests/test_util.h"

namespace velmora {
namespace key {
namespace {

using testing::Child;
using testing::Signal;
using testing::TempDir;

// Each test gets a fresh temporary directory and puts the competing side of a lock in a child
// process, because record locks belong to a process and never conflict within one. A child takes
// its lock, notifies `held`, and keeps the lock until the parent notifies `release`, so the checks
// in between do not depend on timing. What a child observed comes back as its exit status, which
// the parent collects with wait().
class LockFileTest : public ::testing::Test {
  protected:
    // Opening a lock file creates the file but not its directory, so the directory has to be there
    // first.
    LockFileTest() { boost::filesystem::create_directory(dir.path() / "lock"); }

    std::string lockPath() const { return (dir.path() / "lock" / "repository").string(); }

    // Whether another process could take the lock without waiting right now.
    int otherProcessCanLock() {
        // Probing from the test process itself would prove nothing: its own locks would not
        // conflict, and closing the probe's descriptor would drop them.
        Child probe([this] {
            try {
                KAAccessLock lock(dir.path());
                return 0;
            } catch (const LockFile::Locked&) {
                return 1;
            }
        });
        return probe.wait() == 0;
    }

    TempDir dir;
};

TEST_F(LockFileTest, AccessLockFailsAtOnceWhileAnotherProcessReads) {
    Signal held, release;
    Child reader([&] {
        RepositoryLock lock(dir.path(), RepositoryLock::Shared);
        held.notify();
        release.waitFor();
        return 0;
    });
    ASSERT_EQ('x', held.waitFor());
    try {
        KAAccessLock lock(dir.path());
        ADD_FAILURE() << "lock taken while a reader holds it";
    } catch (const LockFile::Locked& e) {
        EXPECT_EQ(lockPath() + ": locked", e.what());
    }
    release.notify();
    EXPECT_EQ(0, reader.wait());
    EXPECT_TRUE(otherProcessCanLock());
}

TEST_F(LockFileTest, ReadersShareAndAWriterWaitsForThem) {
    Signal held, release, order;
    Child reader([&] {
        RepositoryLock lock(dir.path(), RepositoryLock::Shared);
        held.notify();
        release.waitFor();
        // Sent before `lock` goes out of scope, so 'r' is in the pipe before the writer can be
        // granted the lock and send 'w'.
        order.notify('r');  // still holding the lock
        return 0;
    });
    ASSERT_EQ('x', held.waitFor());
    {
        // A second reader is not kept waiting.
        RepositoryLock shared(dir.path(), RepositoryLock::Shared);
    }
    Child writer([&] {
        RepositoryLock lock(dir.path(), RepositoryLock::Exclusive);
        order.notify('w');
        return 0;
    });
    // Without this wait the release could come before the writer has even asked, and the order
    // would hold with no waiting involved.
    ASSERT_TRUE(testing::waitUntilBlockedOnLock(writer.pid()));
    release.notify();
    EXPECT_EQ('r', order.waitFor());
    EXPECT_EQ('w', order.waitFor());
    EXPECT_EQ(0, reader.wait());
    EXPECT_EQ(0, writer.wait());
}

TEST_F(LockFileTest, WriterExcludesReaders) {
    Signal held, release;
    Child writer([&] {
        RepositoryLock lock(dir.path(), RepositoryLock::Exclusive);
        held.notify();
        release.waitFor();
        return 0;
    });
    ASSERT_EQ('x', held.waitFor());
    // A shared request without waiting: it must raise Locked at once instead of blocking until the
    // writer ends.
    EXPECT_THROW(LockFile(lockPath(), false, false), LockFile::Locked);
    release.notify();
    EXPECT_EQ(0, writer.wait());
    LockFile reader(lockPath(), false, false);
}

TEST_F(LockFileTest, OneProcessHoldsSharedAndExclusiveAndEitherReleasesBoth) {
    auto shared = std::make_unique<RepositoryLock>(dir.path(), RepositoryLock::Shared);
    RepositoryLock exclusive(dir.path(), RepositoryLock::Exclusive);
    EXPECT_FALSE(otherProcessCanLock());
    // Closing any descriptor of a file drops all record locks the process has on it, so the
    // exclusive lock goes too although `exclusive` still has its own descriptor open.
    shared.reset();
    EXPECT_TRUE(otherProcessCanLock());
}

TEST_F(LockFileTest, ExplicitCloseReleasesBeforeDestruction) {
    RepositoryLock lock(dir.path(), static_cast<RepositoryLock::LockType>(1));
    EXPECT_FALSE(otherProcessCanLock());
    // Leaves -1 in the handle, so the destructor's later close does nothing.
    lock.getHandle().close();
    EXPECT_TRUE(otherProcessCanLock());
    EXPECT_EQ(-1, lock.getHandle().get());
}

TEST_F(LockFileTest, AnyTypeButExclusiveIsShared) {
    // Were 7 taken as exclusive, the child's shared request would raise Locked and it would not
    // return 0.
    RepositoryLock lock(dir.path(), static_cast<RepositoryLock::LockType>(7));
    Child other([this] {
        LockFile shared(lockPath(), false, false);
        return 0;
    });
    EXPECT_EQ(0, other.wait());
}

TEST_F(LockFileTest, MissingLockDirectoryCannotBeCreated) {
    const TempDir empty;
    try {
        RepositoryLock lock(empty.path(), RepositoryLock::Shared);
        ADD_FAILURE();
    } catch (const FilesystemError& e) {
        EXPECT_EQ("Cannot create: " + (empty.path() / "lock/repository").string() +
                      ": No such file or directory",
                  e.what());
    }
}

TEST_F(LockFileTest, LockHolderIsReportedToOtherProcesses) {
    // The fixture makes only the directory, so this is a missing file too; the last check below
    // asks about an existing, unlocked one.
    EXPECT_EQ(0, lockHolderPid(lockPath()));
    EXPECT_EQ(0, lockHolderPid((dir.path() / "missing").string()));
    Signal held, release;
    Child holder([&] {
        LockFile lock(lockPath(), true, true);
        held.notify();
        release.waitFor();
        return 0;
    });
    ASSERT_EQ('x', held.waitFor());
    // The query is a read lock over the whole file, which conflicts with the holder's write lock
    // on the first byte; a shared holder would give 0.
    EXPECT_EQ(holder.pid(), lockHolderPid(lockPath()));
    release.notify();
    EXPECT_EQ(0, holder.wait());
    EXPECT_EQ(0, lockHolderPid(lockPath()));
}

TEST_F(LockFileTest, LockIsNotHandedToAProgramTheHolderExecs) {
    Signal execed;
    Child holder([&] {
        RepositoryLock lock(dir.path(), RepositoryLock::Exclusive);
        // The shell runs in this same process, with every descriptor that survived exec; the
        // duplicate of the pipe is the one that is meant to.
        const std::string fd = std::to_string(dup(execed.writeFd()));
        // The argument after the command becomes `$0`, here the descriptor to write to. The 'x' is
        // thus sent after the exec has closed the lock file, and the sleep keeps the process
        // alive, so the lock cannot have gone merely because the holder exited.
        execl("/bin/sh", "sh", "-c", "printf x >&$0; exec sleep 60", fd.c_str(),
              static_cast<char*>(nullptr));
        return 3;
    });
    ASSERT_EQ('x', execed.waitFor());
    EXPECT_TRUE(otherProcessCanLock());
}

}  // namespace
}  // namespace key
}  // namespace velmora
