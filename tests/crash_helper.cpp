// Runs one repository change with a fault at one of its file-system steps, for the crash tests:
//   qvkey_crash_helper DIR CUT ERRNO COMMAND ARGS...
// CUT is the step (1, 2, ...) at which the fault comes; 0 runs the change without one. With
// ERRNO 0 the process ends right before that step (exit status 99), as a crash there would;
// otherwise the step fails with that error number and the change goes on as it can.
// Commands: insert FILE BACKUP(0|1) INSTANCE(- for none) | remove ID BACKUP(0|1) |
// replace-all FILE... | set-update-time ID "YYYY-MM-DD HH:MM:SS" | cleanup-history ADDRESS.
// On success it prints "steps N" (the steps it took), "syncs N" (the fsync calls among them) and
// one "unsynced PATH" line for every change that a power loss could still take away, and exits 0; a
// failed change exits 1.
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <iostream>
#include <list>
#include <set>
#include <string>

#include "key/directory.h"
#include "key/file_ops.h"
#include "key/repository.h"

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

int onStep(const char* operation, const std::string& path) {
    if (++steps == cutAt) {
        if (failWith == 0) ::_exit(99);
        return failWith;
    }
    const std::string op = operation;
    if (op == "fsync" || op == "fsync-directory") ++syncs;
    if (op == "create" || op == "write") unsyncedData.insert(path);
    if (op == "create" || op == "rename" || op == "link" || op == "unlink" || op == "mkdir")
        unsyncedEntries.insert(parentOf(path));
    if (op == "unlink") unsyncedData.erase(path);
    if (op == "fsync") unsyncedData.erase(path);
    if (op == "fsync-directory") unsyncedEntries.erase(path);
    return 0;
}

void run(velmora::key::Repository& repository, int argc, char** argv) {
    const std::string command = argv[4];
    if (command == "insert" && argc == 8) {
        const std::string instance = argv[7];
        repository.insertKey(velmora::key::readFile(argv[5]), std::string(argv[6]) == "1",
                             instance == "-" ? std::string() : instance);
    } else if (command == "remove" && argc == 7) {
        repository.removeKey(argv[5], std::string(argv[6]) == "1");
    } else if (command == "replace-all" && argc >= 6) {
        std::list<std::string> texts;
        for (int i = 5; i < argc; ++i) texts.push_back(velmora::key::readFile(argv[i]));
        repository.replaceAllKeys(texts);
    } else if (command == "set-update-time" && argc == 7) {
        repository.modifyUpdateTime(argv[5], boost::posix_time::time_from_string(argv[6]));
    } else if (command == "cleanup-history" && argc == 6) {
        repository.cleanupHistory(argv[5]);
    } else {
        throw std::runtime_error("usage: see the comment at the top of crash_helper.cpp");
    }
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
        run(repository, argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "steps " << steps << "\nsyncs " << syncs << "\n";
    for (const std::string& path : unsyncedData) std::cout << "unsynced " << path << "\n";
    for (const std::string& path : unsyncedEntries) std::cout << "unsynced " << path << "/\n";
    return 0;
}
