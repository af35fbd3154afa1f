// Opening and changing repositories of generated XML keys, beside the floor measured in the
// same run: reading the same files and parsing the key documents and the index with libxml2
// alone (plus, for changes, one index write).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "key/file_ops.h"
#include "key/file_stamp.h"
#include "key/repository.h"
#include "run/forkexec.h"
#include "tests/repo_fixture.h"
#include "xmlrpc/index_text.h"

namespace {

using velmora::key::Repository;
using velmora::testing::RepoDir;
namespace fs = boost::filesystem;

std::string keyText(int i) {
    velmora::testing::XmlKeySpec fields =
        velmora::testing::keySpec("QV" + std::to_string(1000000 + i), "vexa-unix", true);
    fields.updateDate = "2027-03-31";
    fields.extra = "  <max-domains type=\"integer\">30</max-domains>\n";
    return velmora::testing::xmlKeyText(fields);
}

// One generated repository per size, with a consistent index, kept for the whole run.
struct Generated {
    RepoDir repo;
    std::chrono::steady_clock::time_point made;
    std::string consistentIndex;
    std::string indexNeedingRepair;
};

Generated& generated(int keys) {
    static std::map<int, std::unique_ptr<Generated>> cache;
    auto& slot = cache[keys];
    if (!slot) {
        slot.reset(new Generated);
        for (int i = 0; i < keys; ++i)
            slot->repo.addKeyFile("keyXX" + std::to_string(i), keyText(i));
        slot->made = std::chrono::steady_clock::now();
        { Repository create(slot->repo.path(), true); }
        slot->consistentIndex = velmora::key::readFile((slot->repo / "registry.xml").string());
        // The same index without its last entry: opening must repair it.
        namespace xu = velmora::xmlrpc_util;
        xu::IndexValue index = xu::parseIndex(slot->consistentIndex);
        xu::IndexValue& active = *index.find("active");
        active.erase(active.members().back().first);
        slot->indexNeedingRepair = xu::serializeIndex(index);
    }
    return *slot;
}

void restoreIndex(const Generated& g, const std::string& text) {
    velmora::testing::writeText(g.repo / "registry.xml", text);
}

// The raw work of a reading pass; returns the index text.
std::string floorPass(const Generated& g) {
    for (const fs::path& file : velmora::key::listDirectory(g.repo / "keys")) {
        const std::string text = velmora::key::readFile(file.string());
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "memory", nullptr,
                                      XML_PARSE_NOBLANKS | XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    std::string index = velmora::key::readFile((g.repo / "registry.xml").string());
    xmlDocPtr doc = xmlReadMemory(index.data(), static_cast<int>(index.size()), "memory", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_HUGE);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
    return index;
}

void BM_OpenConsistent(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    restoreIndex(g, g.consistentIndex);
    for (auto _ : state) {
        Repository repository(g.repo.path(), false);
        benchmark::DoNotOptimize(repository.getKeys().size());
    }
}

void BM_OpenRepairing(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        restoreIndex(g, g.indexNeedingRepair);
        state.ResumeTiming();
        Repository repository(g.repo.path(), false);
        benchmark::DoNotOptimize(repository.getKeys().size());
    }
    restoreIndex(g, g.consistentIndex);
}

void BM_Floor_ReadingPass(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    restoreIndex(g, g.consistentIndex);
    for (auto _ : state) benchmark::DoNotOptimize(floorPass(g));
}

// Waits until the documents are old enough for a reading to trust their stamps, as the documents
// of a running service's repository mostly are.
void settle(const Generated& g) {
    std::this_thread::sleep_until(g.made +
                                  std::chrono::seconds(velmora::key::kStampSettleSeconds + 1));
}

// What the service does when a panel changes the index: a new view that takes over the old one's
// keys, after one key's update time changed in an index written by another process.
void BM_TakeOverChangedIndex(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    restoreIndex(g, g.consistentIndex);
    settle(g);
    namespace xu = velmora::xmlrpc_util;
    const xu::IndexValue consistent = xu::parseIndex(g.consistentIndex);
    std::unique_ptr<Repository> view(new Repository(g.repo.path(), true));
    int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        xu::IndexValue index = consistent;
        xu::IndexValue& active = *index.find("active");
        const std::string id = active.members()[next++ % state.range(0)].first;
        active.find(id)->set("update_time", xu::IndexValue::makeString("instant"));
        restoreIndex(g, xu::serializeIndex(index));
        state.ResumeTiming();
        view.reset(new Repository(g.repo.path(), true, *view));
        benchmark::DoNotOptimize(view->getKeys().size());
    }
    restoreIndex(g, g.consistentIndex);
}

// What the service does next when the changed index made a key due: the reschedule, a change
// whose reading pass finds every document as the view read it.
void BM_Reschedule(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    restoreIndex(g, g.consistentIndex);
    settle(g);
    Repository view(g.repo.path(), true);
    const boost::posix_time::ptime base = boost::posix_time::from_iso_string("20990101T000000");
    int next = 0;
    for (auto _ : state) {
        view.modifyUpdateTime(view.getKeys()[next % view.getKeys().size()]->getId(),
                              base + boost::posix_time::seconds(next));
        ++next;
    }
    restoreIndex(g, g.consistentIndex);
}

// One insertKey and one removeKey: two changes per iteration.
void BM_InsertAndRemove(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    restoreIndex(g, g.consistentIndex);
    Repository repository(g.repo.path(), true);
    const std::string text = keyText(9999999);
    for (auto _ : state) {
        repository.insertKey(text, false, "");
        repository.removeKey("QV10999999.0001", false);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    restoreIndex(g, g.consistentIndex);
}

// Two reading passes and two index writes: the floor of two changes.
void BM_Floor_TwoPassesAndWrites(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    restoreIndex(g, g.consistentIndex);
    for (auto _ : state) {
        for (int change = 0; change < 2; ++change) {
            velmora::key::replaceFile(g.repo / "registry.xml", floorPass(g), "registryXXXXXXXX");
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

// The peak resident memory of this process image (VmHWM; getrusage's figure would include the
// process it was spawned from).
long maxResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The peak resident memory of a fresh process (this program, run again) that opens the
// repository, beside its peak before opening.
void BM_PeakMemoryOfOpening(benchmark::State& state) {
    Generated& g = generated(static_cast<int>(state.range(0)));
    restoreIndex(g, g.consistentIndex);
    long peakKiB = 0, baseKiB = 0;
    for (auto _ : state) {
        const std::string out = velmora::run::forkexec_get_output(
            "/proc/self/exe", {"bench_repository", "--open-repository=" + g.repo.path()});
        std::istringstream(out) >> baseKiB >> peakKiB;
    }
    state.counters["peak_KiB"] = static_cast<double>(peakKiB);
    state.counters["before_KiB"] = static_cast<double>(baseKiB);
}

BENCHMARK(BM_OpenConsistent)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenRepairing)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_ReadingPass)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeOverChangedIndex)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reschedule)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertAndRemove)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_TwoPassesAndWrites)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemoryOfOpening)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string open = "--open-repository=";
    if (argc == 2 && std::string(argv[1]).compare(0, open.size(), open) == 0) {
        const long before = maxResidentKiB();
        Repository repository(std::string(argv[1]).substr(open.size()), false);
        std::cout << before << " " << maxResidentKiB() << "\n";
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
