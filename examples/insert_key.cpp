// Inserts a key document into a repository, replacing a key it conflicts with, and reports
// what the product handlers said.
//   insert_key FILE [DIR]  (default /etc/qv/keys)
#include <qvkey/key/key_reader.h>
#include <qvkey/key/repository.h>

#include <iostream>

int main(int argc, char** argv) {
    namespace key = velmora::key;
    if (argc < 2) {
        std::cerr << "usage: insert_key FILE [DIR]\n";
        return 2;
    }
    try {
        // Read (and refused, if it is not a key) before the repository is touched.
        const std::string text = key::readKeyDocumentFile(argv[1]);
        const key::KeyPtr candidate = key::KeyReader().fromString(text, "");

        // true: check the repository header and open for changing.
        key::Repository repository(argc > 2 ? argv[2] : "/etc/qv/keys", true);
        repository.insertKey(text, /*keepBackup=*/true, /*instanceId=*/"");
        std::cout << "inserted " << candidate->getId() << "\n";

        // Handler failures never undo the change; they are collected.
        for (const auto& error : repository.getHandlerErrors())
            std::cerr << "handler: " << error->what() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "insert_key: " << e.what() << "\n";
        return 1;
    }
}
