// The service as a process (the test build, on its sandbox, as root): how long from the rename of
// an index that makes one key due until the product handler runs "reschedule" for it, and how
// often the daemon wakes up while nothing is due. Figures are counters: median and worst
// latency, and voluntary context switches over ten idle seconds.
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
#include "tests/daemon_sandbox.h"
#include "xmlrpc/xmlrpc_util.h"

namespace {

namespace fs = boost::filesystem;
using velmora::testing::DaemonSandbox;
using velmora::testing::eventually;

constexpr int kKeys = 100;

long long realtimeNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

std::string keyId(int i) { return "SVC." + std::to_string(1000 + i) + ".0001"; }

// A sandbox with kKeys keys, a handler that stamps every "reschedule", and the daemon running.
struct RunningService {
    RunningService() : stamps(DaemonSandbox::root() / "stamps") {
        std::ofstream(stamps.c_str()).close();
        chmod(stamps.c_str(), 0666);
        sandbox.addHandler("stamp", "[ \"$2\" = reschedule ] && echo \"$(date +%s%N) $4\" >>'" +
                                        stamps.string() + "'");
        for (int i = 0; i < kKeys; ++i) {
            velmora::testing::XmlKeySpec fields =
                velmora::testing::keySpec("SVC." + std::to_string(1000 + i));
            fields.updateDate = "2020-01-01";
            fields.number = "SVC." + std::to_string(1000 + i);
            sandbox.addKey("keyXX" + std::to_string(i), fields);
        }
        pid = DaemonSandbox::start();
        // Every key starts due (its update date is in the past): wait until the daemon has
        // moved them all a day ahead and re-read the index it wrote.
        eventually([&] { return stampCount() >= kKeys; }, 120);
        std::this_thread::sleep_for(std::chrono::seconds(1));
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

    DaemonSandbox sandbox;
    fs::path stamps;
    pid_t pid = 0;
};

void BM_RenameToReschedule(benchmark::State& state) {
    RunningService service;
    if (!service.pid) {
        state.SkipWithError("the test daemon did not start (needs root)");
        return;
    }
    std::vector<double> latencies;
    int next = 0;
    for (auto _ : state) {
        const std::string id = keyId(next++ % kKeys);
        XmlRpcValue index = service.sandbox.index();
        index.structGetValue("active").structGetValue(id).structSetValue(
            "update_time", XmlRpcValue::makeString("instant"));
        const fs::path temporary =
            service.sandbox.writeOwned("registry.bench", velmora::xmlrpc_util::Serialize(index));
        const std::size_t before = service.stampCount();
        const long long renamed = realtimeNanoseconds();
        fs::rename(temporary, DaemonSandbox::repository() / "registry.xml");
        if (!eventually([&] { return service.stampCount() > before; }, 10)) {
            state.SkipWithError("no reschedule within 10 seconds");
            return;
        }
        const double ms = static_cast<double>(service.lastStamp() - renamed) / 1e6;
        latencies.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        // Let the daemon settle on its own index write before the next change.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
}

long voluntarySwitches(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return std::stol(line.substr(24));
    }
    return -1;
}

void BM_IdleWakeups(benchmark::State& state) {
    RunningService service;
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

BENCHMARK(BM_RenameToReschedule)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
