// qv-engine-kv: keeps the server's key repository, tells the product handlers about due keys,
// and restarts itself after a fault.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/exception/exception.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "key/errors.h"
#include "key/handlers.h"
#include "key/repository.h"
#include "key/settings.h"
#include "service/config.h"
#include "service/key_scheduler.h"
#include "service/service.h"

namespace {

using velmora::key::system_error;

// Descriptors 0 to 2 go to /dev/null: left closed, the next files opened would take their
// numbers, and a stray write to standard error would land in a key or index file. Whatever
// else the starting command left open is closed too, so that nothing of it lives on in the
// daemon or passes through its restart.
void detachStandardDescriptors() {
    if (::syscall(SYS_close_range, 0u, ~0u, 0u) != 0) {
        for (int fd = 0, end = ::getdtablesize(); fd < end; ++fd) ::close(fd);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (::open("/dev/null", O_RDWR) < 0) break;
    }
}

void takeIdentity() {
    if (::getuid() == 0) {
        const struct group* group = ::getgrnam(QV_ACCOUNT);
        if (!group) throw system_error("getgrnam('" QV_ACCOUNT "')", errno);
        const gid_t gid = group->gr_gid;
        if (::setgid(gid) != 0) throw system_error("setgid('" QV_ACCOUNT "')", errno);
        if (::initgroups(QV_ACCOUNT, gid) != 0)
            throw system_error("initgroups('" QV_ACCOUNT "', lorvadmGroup->gr_gid)", errno);
        const struct passwd* user = ::getpwnam(QV_ACCOUNT);
        if (!user) throw system_error("getpwnam('" QV_ACCOUNT "')", errno);
        if (::setuid(user->pw_uid) != 0) throw system_error("setuid('" QV_ACCOUNT "')", errno);
        return;
    }
    const struct passwd* user = ::getpwnam(QV_ACCOUNT);
    if (!user) throw system_error("getpwnam('" QV_ACCOUNT "')", errno);
    const bool sameUser = ::getuid() == user->pw_uid;
    const struct group* group = ::getgrnam(QV_ACCOUNT);
    if (!group) throw system_error("getgrnam('" QV_ACCOUNT "')", errno);
    const bool sameGroup = ::getgid() == group->gr_gid;
    const struct group* data = ::getgrnam(QV_DATA_GROUP);
    if (!data) throw system_error("getgrnam('" QV_DATA_GROUP "')", errno);
    if (!sameUser || !sameGroup || !::group_member(data->gr_gid))
        throw std::runtime_error("Invalid credentials");
}

// The fresh way: daemon, identity, signals, lock. Returns -1 to go on, or an exit status.
int startFresh() {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) ::_exit(0);
    ::umask(0);
    if (::setsid() < 0) return 2;
    pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) ::_exit(0);
    if (::chdir("/") != 0) return 3;
    detachStandardDescriptors();
    takeIdentity();
    velmora::key::initialize();
    if (!velmora::key::QvEngineKv::setRunning()) return 1;
    return -1;
}

void startRestarted() {
    velmora::key::initialize();
    const char* inherited = ::getenv("KV_MESSAGE");
    std::string message = inherited ? inherited : "";
    // Handed on to nothing: the handlers this image runs must not see it.
    ::unsetenv("KV_MESSAGE");
    if (!message.empty()) {
        velmora::key::reportMessage(message);
        message.clear();
    }
    velmora::key::delay(QV_RESTART_DELAY);
}

int serve(const velmora::key::Settings& settings) {
    std::unique_ptr<velmora::key::Repository> repository(
        new velmora::key::Repository(QV_REPOSITORY_DIR, true));
    velmora::key::KeyServerOptions options;
    options.timeout = settings.keyServerTimeout;
    options.caFile = settings.keyServerCaFile;
    options.interrupted = velmora::key::needStop;
    velmora::key::KeyScheduler scheduler(repository.get(), options);
    if (velmora::key::needStop()) return 0;
    return velmora::key::run(repository, scheduler);
}

}  // namespace

int main() {
    using velmora::key::reportMessage;
    velmora::key::Settings settings;
    try {
        if (velmora::key::isReexec()) {
            startRestarted();
        } else {
            const int status = startFresh();
            if (status >= 0) return status;
        }
        settings = velmora::key::readSettings(QV_CONFIG_PATH);
        velmora::key::Handlers::setDefaultTimeLimit(settings.handlerTimeout);
    } catch (const std::exception& e) {
        reportMessage(std::string("Exception in initialize: ") + e.what());
        return 2;
    } catch (...) {
        reportMessage("Exception in initialize.");
        return 2;
    }

    try {
        return serve(settings);
    } catch (const std::exception& e) {
        velmora::key::reexecWithMessage((std::string("std::exception: ") + e.what()).c_str());
    } catch (const boost::exception&) {
        velmora::key::reexecWithMessage("boost:exception");
    } catch (...) {
        velmora::key::reexecWithMessage("Unknown exception");
    }
}
