// repair-repository DIR ACCOUNT GROUP: the part of setup-repository that touches the repository.
// Run by root; see repairRepository for what it changes and what it leaves alone.
#include <grp.h>
#include <pwd.h>

#include <iostream>
#include <string>

#include "key/repository_repair.h"
#include "key/storable_text.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: repair-repository DIR ACCOUNT GROUP\n";
        return 2;
    }
    const std::string account = argv[2], group = argv[3];
    const struct passwd* user = ::getpwnam(account.c_str());
    const struct group* data = ::getgrnam(group.c_str());
    if (!user || !data) {
        std::cerr << "setup-repository: no " << (user ? "group " + group : "account " + account)
                  << "\n";
        return 1;
    }
    try {
        for (const std::string& line :
             velmora::key::repairRepository(argv[1], user->pw_uid, data->gr_gid))
            // Names in it are the data group's to choose: shown escaped.
            std::cerr << "setup-repository: " << velmora::key::printableText(line, false) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "setup-repository: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
