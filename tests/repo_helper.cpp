// A second program for the cross-process tests: reports whether the repository lock of DIR is
// free right now, then opens the repository for writing and prints how many keys it holds.
#include <iostream>

#include "key/repository.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using velmora::key::KAAccessLock;
    using velmora::key::LockFile;
    try {
        {
            KAAccessLock probe{boost::filesystem::path(argv[1])};
            std::cout << "free";
        }
    } catch (const LockFile::Locked&) {
        std::cout << "locked";
    }
    const velmora::key::Repository repository(argv[1], true);
    std::cout << " " << repository.getKeys().size() << "\n";
    return 0;
}
