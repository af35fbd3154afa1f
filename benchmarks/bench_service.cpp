// The service as a process (the test build, on its sandbox, as root), with 100 and 10,000 keys:
// how long it takes to start, how long from the rename of an index that makes one key due until
// the product handler runs "reschedule" for it (from a daemon that has settled on its own
// writes), its memory, and how often it wakes up while nothing is due. Figures are counters:
// median and worst latency, resident and peak memory, and voluntary context switches over ten
// idle seconds. benchmarks/process-floors gives the floor: one reading pass of a repository of
// the same size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "key/file_ops.h"
#include "key/file_stamp.h"
#include "tests/daemon_sandbox.h"
#include "xmlrpc/index_text.h"

namespace {

namespace fs = boost::filesystem;
using velmora::testing::DaemonSandbox;
using velmora::testing::eventually;

long long realtimeNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

std::string keyId(int i) { return "SVC." + std::to_string(1000 + i) + ".0001"; }

// A sandbox with `keys` keys, none due, a handler that stamps every "reschedule", and the
// daemon running; with `settled`, started once the documents are old enough for the service to
// trust their stamps, as a running service's documents mostly are.
struct RunningService {
    explicit RunningService(int keys, bool settled = false)
        : keys(keys), stamps(DaemonSandbox::root() / "stamps") {
        std::ofstream(stamps.c_str()).close();
        chmod(stamps.c_str(), 0666);
        sandbox.addHandler("stamp", "[ \"$2\" = reschedule ] && echo \"$(date +%s%N) $4\" >>'" +
                                        stamps.string() + "'");
        for (int i = 0; i < keys; ++i) {
            velmora::testing::XmlKeySpec fields =
                velmora::testing::keySpec("SVC." + std::to_string(1000 + i));
            fields.updateDate = "2099-01-01";
            sandbox.addKey("keyXX" + std::to_string(i), fields);
        }
        if (settled)
            std::this_thread::sleep_for(
                std::chrono::seconds(velmora::key::kStampSettleSeconds + 1));
        const auto begin = std::chrono::steady_clock::now();
        pid = DaemonSandbox::start();
        startSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // Until the daemon has written the index it repaired, and read it again.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::size_t stampCount() const {
        std::ifstream in(stamps.c_str());
        return static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }
    long long lastStamp() const {
        std::ifstream in(stamps.c_str());
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return std::stoll(last.substr(0, last.find(' ')));
    }

    int keys;
    DaemonSandbox sandbox;
    fs::path stamps;
    pid_t pid = 0;
    double startSeconds = 0;
};

// A figure of /proc/PID/status, in MiB ("VmRSS", "VmHWM").
double memoryMiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return -1;
}

void BM_RenameToReschedule(benchmark::State& state) {
    RunningService service(static_cast<int>(state.range(0)), true);
    if (!service.pid) {
        state.SkipWithError("the test daemon did not start (needs root)");
        return;
    }
    std::vector<double> latencies;
    int next = 0;
    for (auto _ : state) {
        const std::string id = keyId(next++ % service.keys);
        namespace xu = velmora::xmlrpc_util;
        xu::IndexValue index = xu::parseIndex(
            velmora::key::readFile((DaemonSandbox::repository() / "registry.xml").string()));
        index.find("active")->find(id)->set("update_time", xu::IndexValue::makeString("instant"));
        const fs::path temporary =
            service.sandbox.writeOwned("registry.bench", xu::serializeIndex(index));
        const std::size_t before = service.stampCount();
        const std::size_t rereadsBefore = DaemonSandbox::rereads();
        const long long renamed = realtimeNanoseconds();
        fs::rename(temporary, DaemonSandbox::repository() / "registry.xml");
        if (!eventually([&] { return service.stampCount() > before; }, 10)) {
            state.SkipWithError("no reschedule within 10 seconds");
            return;
        }
        const double ms = static_cast<double>(service.lastStamp() - renamed) / 1e6;
        latencies.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        // Let the daemon settle before the next change: it has re-read the index it wrote for
        // the reschedule (the change's re-read and that one), and waits in its loop. Changes come
        // no faster than five a second, well below the loop speed that makes it pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!eventually([&] { return DaemonSandbox::rereads() >= rereadsBefore + 2; }, 10) ||
            !eventually([&] { return velmora::testing::waitingInItsLoop(service.pid); }, 10)) {
            state.SkipWithError("the daemon did not settle within 10 seconds");
            return;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
    state.counters["start_s"] = service.startSeconds;
    state.counters["rss_MiB"] = memoryMiB(service.pid, "VmRSS");
    state.counters["peak_MiB"] = memoryMiB(service.pid, "VmHWM");
}

// Start-up alone, at the largest size: from the launch until the service is ready, and its
// memory then.
void BM_Start(benchmark::State& state) {
    for (auto _ : state) {
        RunningService service(static_cast<int>(state.range(0)));
        if (!service.pid) {
            state.SkipWithError("the test daemon did not start (needs root)");
            return;
        }
        state.SetIterationTime(service.startSeconds);
        state.counters["rss_MiB"] = memoryMiB(service.pid, "VmRSS");
        state.counters["peak_MiB"] = memoryMiB(service.pid, "VmHWM");
    }
}

long voluntarySwitches(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return std::stol(line.substr(24));
    }
    return -1;
}

void BM_IdleWakeups(benchmark::State& state) {
    RunningService service(100);
    if (!service.pid) {
        state.SkipWithError("the test daemon did not start (needs root)");
        return;
    }
    long switches = 0;
    for (auto _ : state) {
        const long before = voluntarySwitches(service.pid);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        switches = voluntarySwitches(service.pid) - before;
        state.SetIterationTime(10.0);
    }
    state.counters["switches_in_10s"] = static_cast<double>(switches);
}

BENCHMARK(BM_RenameToReschedule)
    ->Arg(100)
    ->Arg(10000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleWakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
