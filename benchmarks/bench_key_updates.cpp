// Asking about 100 due keys, one after another, against the project's key server on this
// machine, beside the floor measured in the same run: 100 bare keys.getUpdate round trips to the
// same server. The server is a Python process, so both sides carry its cost alike.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "update/key_server_client.h"
#include "update/key_update.h"
#include "key/repository.h"
#include "tests/key_server_process.h"
#include "tests/repo_fixture.h"

namespace {

using velmora::key::Repository;
namespace testing = velmora::testing;

const int kKeys = 100;

struct Setup {
    testing::TempDir documents;
    std::unique_ptr<testing::KeyServerProcess> server;
    Setup() {
        testing::setAnswer(documents.path(), "default", R"({"status": "current"})");
        server.reset(new testing::KeyServerProcess(documents.path()));
    }
    testing::XmlKeySpec key(int i, const std::string& version) const {
        testing::XmlKeySpec fields =
            testing::keySpec("QV" + std::to_string(1000000 + i), "vexa-unix", true);
        fields.version = version;
        fields.updateDate = "2020-01-01";
        fields.extra =
            "  <key-server-url type=\"string\">" + server->address() + "</key-server-url>\n";
        return fields;
    }
    // A repository of kKeys due keys.
    std::unique_ptr<testing::RepoDir> repository() const {
        std::unique_ptr<testing::RepoDir> repo(new testing::RepoDir());
        for (int i = 0; i < kKeys; ++i) repo->addKey("key" + std::to_string(i), key(i, "0001"));
        Repository(repo->path(), true);
        return repo;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Every key answered "current": one question and one update-time change each.
void BM_UpdatePassCurrent(benchmark::State& state) {
    const auto repo = setup().repository();
    Repository repository(repo->path(), true);
    std::vector<std::string> ids;
    for (const auto& key : repository.getKeys()) ids.push_back(key->getId());
    for (auto _ : state) {
        for (const std::string& id : ids) {
            const auto outcome = velmora::key::updateKey(repository, id, {}, false);
            if (outcome.kind != velmora::key::UpdateOutcome::Current)
                state.SkipWithError(outcome.message.c_str());
        }
    }
    state.counters["keys"] = kKeys;
}
BENCHMARK(BM_UpdatePassCurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every key answered "updated": one question, an installed key and an update-time change each.
void BM_UpdatePassUpdated(benchmark::State& state) {
    Setup& s = setup();
    for (int i = 0; i < kKeys; ++i) {
        const std::string id = "QV" + std::to_string(1000000 + i) + ".0001";
        testing::writeText(s.documents / (id + ".key"), testing::xmlKeyText(s.key(i, "0002")));
        testing::setAnswer(s.documents.path(), id, R"({"status": "updated"})");
    }
    for (auto _ : state) {
        state.PauseTiming();
        const auto repo = s.repository();
        Repository repository(repo->path(), true);
        std::vector<std::string> ids;
        for (const auto& key : repository.getKeys()) ids.push_back(key->getId());
        state.ResumeTiming();
        for (const std::string& id : ids) {
            const auto outcome = velmora::key::updateKey(repository, id, {}, false);
            if (outcome.kind != velmora::key::UpdateOutcome::Updated)
                state.SkipWithError(outcome.message.c_str());
        }
    }
    state.counters["keys"] = kKeys;
}
BENCHMARK(BM_UpdatePassUpdated)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same number of bare round trips.
void BM_FloorBareRoundTrips(benchmark::State& state) {
    const std::string address = setup().server->address();
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            const auto answer = velmora::key::askForUpdate(
                {address, "QV" + std::to_string(2000000 + i) + ".0001", "vexa-unix", "t", ""}, {});
            benchmark::DoNotOptimize(answer.status);
        }
    }
    state.counters["keys"] = kKeys;
}
BENCHMARK(BM_FloorBareRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
