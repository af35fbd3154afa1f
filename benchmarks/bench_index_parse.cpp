// Reading and writing the index text: the repository's reader (parseIndex) and xmlrpc-c's
// (Parse) beside libxml2 alone building a tree from the same text (the floor), and both writers.
// The index is as the library writes it: a date-time per key and 100 history items.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include "tests/generators.h"
#include "xmlrpc/index_text.h"
#include "xmlrpc/xmlrpc_util.h"

namespace {

using velmora::testing::generatedIndex;
namespace xu = velmora::xmlrpc_util;

// Each benchmark generates its index text from the size argument before the loop, so generation is
// never timed. The three reading benchmarks also report bytes per second over that text, which
// makes their rates comparable at equal sizes. The two writers start from a value that the
// matching reader built once, and time only the serialising.
void BM_Parse(benchmark::State& state) {
    const std::string text = generatedIndex(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(xu::Parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseIndex(benchmark::State& state) {
    const std::string text = generatedIndex(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(xu::parseIndex(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Floor_Libxml2Tree(benchmark::State& state) {
    const std::string text = generatedIndex(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // XML_PARSE_HUGE lifts the parser's built-in size limits, which a large index could reach,
        // and XML_PARSE_NONET forbids network access. Blank text nodes stay in the tree.
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "memory", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_HUGE);
        benchmark::DoNotOptimize(doc);
        // Freeing inside the loop counts the release as part of the floor and keeps memory from
        // growing with the iterations.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Serialize(benchmark::State& state) {
    const XmlRpcValue index = xu::Parse(generatedIndex(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(xu::Serialize(index));
}

void BM_SerializeIndex(benchmark::State& state) {
    // Parsed once, outside the loop; every iteration then serialises the same const value.
    const xu::IndexValue index = xu::parseIndex(generatedIndex(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(xu::serializeIndex(index));
}

BENCHMARK(BM_Parse)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
// This reader and the libxml2 floor go up to 100000, ten times the largest size given to the other
// benchmarks here.
BENCHMARK(BM_ParseIndex)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Libxml2Tree)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeIndex)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
