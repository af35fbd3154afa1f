// The test daemon run as a real process in a sandbox under the build tree, and waiting for what
// it does.
#pragma once

#include <XmlRpcCpp.h>
#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "tests/generators.h"

namespace velmora {
namespace testing {

// Polls `condition` for up to `seconds`; nothing waits longer than that.
bool eventually(const std::function<bool()>& condition, int seconds = 20);

// True while the daemon `pid` waits in its loop. The test build runs under AddressSanitizer,
// whose allocator lock a fault taken in the middle of an allocation would leave held for the
// fault handler: a test sends a fault while the daemon waits.
bool waitingInItsLoop(pid_t pid);

// The sandbox repository that the test build of qv-engine-kv is built for, and that daemon run
// as a real process. Only one user of the sandbox may run at a time.
class DaemonSandbox {
  public:
    static const boost::filesystem::path& root();
    static boost::filesystem::path repository() { return root() / "keys"; }
    static boost::filesystem::path lockFile() {
        return repository() / "lock" / ".qv-engine-kv.lock";
    }
    static boost::filesystem::path reported() { return root() / "reported.log"; }
    // The re-reads the daemon has reported so far ("Re-read the repository…" lines).
    static std::size_t rereads();

    // Stops a daemon left running and lays out a fresh repository owned by the daemon's account.
    DaemonSandbox();
    ~DaemonSandbox();

    // The daemon's process id from its lock, 0 when none runs.
    static pid_t holder();
    // Kills a daemon that holds the lock and reaps every child left.
    static void stopAny();
    // Runs the daemon's start command (as `uid` when given); its exit status. What it wrote to
    // standard error goes to `errors` when given.
    static int launch(uid_t uid = 0, gid_t gid = 0, std::string* errors = nullptr);
    // Starts the daemon and returns its process id once it holds the lock (0 on time-out).
    static pid_t start();

    // A handler script in "restart" with the given shell body.
    void addHandler(const std::string& name, const std::string& body) const;
    void addKey(const std::string& name, const XmlKeySpec& fields) const;
    // Writes `text` into the sandbox, owned by the account, and returns its path.
    boost::filesystem::path writeOwned(const std::string& name, const std::string& text) const;
    XmlRpcValue index() const;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

  private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace testing
}  // namespace velmora
