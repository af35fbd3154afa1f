// qv-keyctl's service command without a running service: its status, and a lock held by
// another program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <sstream>

#include "key/repository.h"
#include "run/forkexec.h"
#include "tests/key_server_process.h"
#include "tests/repo_fixture.h"
#include "tools/keyctl/keyctl_test_fixture.h"
#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace {

namespace fs = boost::filesystem;
using testing::keyctl;
using testing::KeyctlTest;
using testing::Result;

TEST_F(KeyctlTest, ServiceStatusAndReload) {
    const Result status = run({"service", "status"});
    EXPECT_EQ("qv-engine-kv is not running\n", status.out);
    EXPECT_EQ(3, status.status);
    EXPECT_EQ("{\"running\":false,\"pid\":null,\"problem\":null,\"status\":null}\n",
              run({"service", "status", "--json"}).out);
    EXPECT_EQ("qv-keyctl: qv-engine-kv is not running\n", run({"service", "reload"}).err);
}

// Whoever owns the repository can point the lock path at a file that another process holds a
// lock on; that process is not the service and is never signalled.
TEST_F(KeyctlTest, AProcessHoldingTheLockThatIsNotTheServiceIsNeverSignalled) {
    testing::Signal held;
    testing::Child bystander([&] {
        const int fd =
            ::open((repo / "lock" / ".qv-engine-kv.lock").c_str(), O_RDWR | O_CREAT, 0660);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        if (::fcntl(fd, F_SETLK, &whole) != 0) return 3;
        held.notify();
        ::pause();  // a SIGUSR1 would end it
        return 0;
    });
    ASSERT_EQ('x', held.waitFor());
    const std::string refused = "The process holding the service lock (pid " +
                                std::to_string(bystander.pid()) + ") is not " QV_DAEMON_PATH;
    const Result reload = run({"service", "reload"});
    EXPECT_EQ(1, reload.status);
    EXPECT_EQ("qv-keyctl: " + refused + "\n", reload.err);
    // Whether the service runs cannot be told: status 4, as LSB has it.
    const Result status = run({"service", "status"});
    EXPECT_EQ(4, status.status);
    EXPECT_EQ("qv-engine-kv: status unknown: " + refused + "\n", status.out);
    EXPECT_EQ(0, ::kill(bystander.pid(), 0));
    // A FIFO in the lock's place neither hangs nor is taken for the service.
    const fs::path lock = repo / "lock" / ".qv-engine-kv.lock";
    fs::remove(lock);
    ASSERT_EQ(0, ::mkfifo(lock.c_str(), 0660));
    const Result fifo = run({"service", "status", "--json"});
    EXPECT_EQ(4, fifo.status);
    EXPECT_EQ("{\"running\":null,\"pid\":null,\"problem\":\"Not a regular file: " + lock.string() +
                  "\",\"status\":null}\n",
              fifo.out);
}

}  // namespace
}  // namespace velmora
