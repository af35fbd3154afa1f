// Lists the keys of a repository: id, product, when each is next due, and its instance.
//   list_keys [DIR]        (default /etc/qv/keys)
#include <qvkey/key/repository.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>

int main(int argc, char** argv) {
    namespace key = velmora::key;
    try {
        // false: open for reading. An index that needs repair is still repaired, under the
        // exclusive lock; a directory without the repository header is not checked here.
        key::Repository repository(argc > 1 ? argv[1] : "/etc/qv/keys", false);
        const auto keys = repository.getAllKeys();
        for (auto it = keys.first; it != keys.second; ++it) {
            std::cout << it->getId() << "\t" << it->getProduct() << "\t"
                      << boost::posix_time::to_simple_string(
                             repository.getActiveKeyUpdateTime(it->getId()))
                      << "\t" << it->getInstanceId() << "\n";
        }
        for (const auto& skipped : repository.getSkippedDocuments())
            std::cerr << "left out: keys/" << skipped.first << ": " << skipped.second << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "list_keys: " << e.what() << "\n";
        return 1;
    }
}
