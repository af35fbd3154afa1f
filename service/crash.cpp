// The fault path: the signal handlers on an alternate stack, the report made without
// allocating, and the exec of a new image, which waits out the restart delay.
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "key/errors.h"
#include "service/config.h"
#include "service/service.h"

namespace velmora {
namespace key {

namespace {

// Everything the fault path uses exists before any fault: it allocates nothing.
constexpr std::size_t kAltStackSize = 32768;
constexpr std::size_t kMessageSize = 2048;
constexpr int kMaxFrames = 64;

char alternateStack[kAltStackSize];
char faultMessage[kMessageSize];
volatile sig_atomic_t in_signal = 0;
char restartEntry[kMessageSize];
// systemd's notification socket and journal stream, handed on through the restart so that the
// restarted image can say it is ready again and log entries with fields; empty when there are
// none.
char notifyEntry[512];
char journalEntry[128];

// Appends to the fault message within its first kMessageSize - 1 bytes; never overruns.
void appendf(std::size_t& used, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::size_t& used, const char* format, ...) {
    if (used >= kMessageSize - 1) return;
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(faultMessage + used, kMessageSize - 1 - used, format, args);
    va_end(args);
    if (written > 0) used = std::min(kMessageSize - 1, used + static_cast<std::size_t>(written));
}

}  // namespace

void initFaultSignals() {
    const char* notify = ::getenv("NOTIFY_SOCKET");
    notifyEntry[0] = '\0';
    if (notify && std::strlen(notify) + 15 < sizeof notifyEntry)
        ::snprintf(notifyEntry, sizeof notifyEntry, "NOTIFY_SOCKET=%s", notify);
    const char* journal = ::getenv("JOURNAL_STREAM");
    journalEntry[0] = '\0';
    if (journal && std::strlen(journal) + 16 < sizeof journalEntry)
        ::snprintf(journalEntry, sizeof journalEntry, "JOURNAL_STREAM=%s", journal);

    stack_t stack = {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = sigFaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    const int faults[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS};
    sigset_t unblock;
    ::sigemptyset(&unblock);
    for (const int signo : faults) {
        ::sigaction(signo, &action, nullptr);
        ::sigaddset(&unblock, signo);
    }
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

    // backtrace loads its unwinder on first use, which allocates; after this call the one in
    // the fault handler does not.
    void* frames[1];
    ::backtrace(frames, 1);
}

void sigFaultHandler(int signal, siginfo_t* info, void* context) {
    if (in_signal) {
        faultMessage[0] = 'D';
        reexecWithMessage(faultMessage);
    }
    ::memset(faultMessage, 0, sizeof faultMessage);
    in_signal = 1;

    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    std::size_t used = 0;
    appendf(used, "S%d %p", signal, info ? info->si_addr : nullptr);
    for (int i = 0; i < count; ++i) appendf(used, " %p", frames[i]);
    appendf(used, "\n");
#if defined(__x86_64__)
    const ucontext_t* machine = static_cast<const ucontext_t*>(context);
    for (int r = 0; machine && r < NGREG; ++r)
        appendf(used, " %llx", static_cast<unsigned long long>(machine->uc_mcontext.gregs[r]));
#else
    (void)context;
#endif
    reexecWithMessage(faultMessage);
}

void reexecWithMessage(const char* message) {
    // A stop asked for goes through the exec as a pending signal, which the new image takes
    // once its handlers are in place.
    if (needStop()) {
        sigset_t stop;
        ::sigemptyset(&stop);
        ::sigaddset(&stop, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        ::kill(::getpid(), SIGTERM);
    }
    ::snprintf(restartEntry, kMessageSize - 1, "KV_MESSAGE='%lx%08lx %s'", QV_BUILD_ID_HIGH,
               QV_BUILD_ID_LOW, message);
    restartEntry[kMessageSize - 1] = '\0';
    char* environment[] = {restartEntry, nullptr, nullptr, nullptr};
    char** next = environment + 1;
    if (notifyEntry[0]) *next++ = notifyEntry;
    if (journalEntry[0]) *next++ = journalEntry;
    if (isForeground()) {
        ::execle(QV_PROGRAM_PATH, "qv-engine-kv", "--foreground", static_cast<char*>(nullptr),
                 environment);
    } else {
        ::execle(QV_PROGRAM_PATH, "qv-engine-kv", static_cast<char*>(nullptr), environment);
    }
    ::_exit(128);
}

std::string faultInWords(const std::string& message) {
    // "'BUILD S11 ADDRESS FRAMES...\n REGISTERS'": a fault signal; "D" in place of "S": a second
    // one while the first was being reported; "'BUILD std::exception: WHAT'": what the exception
    // said; anything else as it stands.
    std::string what = message;
    if (what.size() >= 2 && what.front() == '\'' && what.back() == '\'')
        what = what.substr(1, what.size() - 2);
    const std::string::size_type space = what.find(' ');
    if (space != std::string::npos) what.erase(0, space + 1);
    what = what.substr(0, what.find('\n'));
    if (what.size() >= 2 && (what[0] == 'S' || what[0] == 'D') &&
        std::isdigit(static_cast<unsigned char>(what[1]))) {
        const int signal = std::atoi(what.c_str() + 1);
        const char* name = signal == SIGSEGV  ? "SIGSEGV"
                           : signal == SIGBUS ? "SIGBUS"
                           : signal == SIGILL ? "SIGILL"
                           : signal == SIGFPE ? "SIGFPE"
                                              : nullptr;
        const std::string signalName = name ? name : "signal " + std::to_string(signal);
        return what[0] == 'S' ? signalName : signalName + " while reporting an earlier fault";
    }
    const std::string exception = "std::exception: ";
    if (what.compare(0, exception.size(), exception) == 0) what.erase(0, exception.size());
    return what;
}

bool isReexec() {
    const pid_t child = ::fork();
    if (child < 0) throw system_error("fork()", errno);
    if (child == 0) ::_exit(QvEngineKv::getPid() == ::getppid() ? 0 : 1);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) throw system_error("wait()", errno);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace key
}  // namespace velmora
