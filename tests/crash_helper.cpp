// Runs one repository change with a fault at one of its file-system steps, for the crash tests:
//   qvkey_crash_helper DIR CUT ERRNO COMMAND ARGS...
// CUT is the step (1, 2, ...) at which the fault comes; 0 runs the change without one. With
// ERRNO 0 the process ends right before that step (exit status 99), as a crash there would;
// otherwise the step fails with that error number and the change goes on as it can.
// The commands are those of tests/change_scenarios.h.
// On success it prints "steps N" (the steps it took), "syncs N" (the fsync calls among them) and
// one "unsynced PATH" line for every change that a power loss could still take away, and exits 0; a
// failed change exits 1.
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "key/directory.h"
#include "key/repository.h"
#include "tests/change_scenarios.h"

namespace {

using velmora::key::Directory;

long cutAt = 0;
int failWith = 0;
long steps = 0;
long syncs = 0;
// Data not yet flushed (files) and entries not yet flushed (directories).
std::set<std::string> unsyncedData, unsyncedEntries;

std::string parentOf(const std::string& path) {
    return boost::filesystem::path(path).parent_path().string();
}

int onStep(const Directory::FileStep& step) {
    if (++steps == cutAt) {
        if (failWith == 0) ::_exit(99);
        return failWith;
    }
    const std::string op = step.operation;
    const std::string& path = step.path;
    if (op == "fsync" || op == "fsync-directory") ++syncs;
    if (op == "create" || op == "write") unsyncedData.insert(path);
    if (op == "create" || op == "rename" || op == "link" || op == "unlink" || op == "mkdir")
        unsyncedEntries.insert(parentOf(path));
    if (op == "unlink") unsyncedData.erase(path);
    if (op == "fsync") unsyncedData.erase(path);
    if (op == "fsync-directory") unsyncedEntries.erase(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    cutAt = std::stol(argv[2]);
    failWith = std::stoi(argv[3]);
    try {
        // Opened before the faults start: the change's own steps are what is counted.
        velmora::key::Repository repository(argv[1], true);
        Directory::setFaultHook(onStep);
        velmora::testing::runChange(repository, std::vector<std::string>(argv + 4, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "steps " << steps << "\nsyncs " << syncs << "\n";
    for (const std::string& path : unsyncedData) std::cout << "unsynced " << path << "\n";
    for (const std::string& path : unsyncedEntries) std::cout << "unsynced " << path << "/\n";
    return 0;
}
