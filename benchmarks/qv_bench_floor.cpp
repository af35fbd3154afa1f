// The floor of the whole-process benchmarks, and the repositories they run on.
//
//   qv-bench-floor DIR          the work no reading of the repository DIR can avoid: read every
//                               file of "keys", parse each XML document with libxml2 (the
//                               options the key reader uses), read and parse "registry.xml"
//                               with libxml2
//   qv-bench-floor --make DIR N creates a repository of N keys in DIR (which must not exist):
//                               70% XML keys, 30% in the additional format, one in five with an
//                               instance file, 100 history items, the index written by the
//                               library
#include <dirent.h>
#include <libxml/parser.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "key/file_ops.h"
#include "key/repository.h"
#include "tests/generators.h"

namespace {

namespace fs = boost::filesystem;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void parseXml(const std::string& text, int options) {
    xmlDocPtr doc =
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "memory", nullptr, options);
    xmlFreeDoc(doc);
}

int floor(const std::string& dir) {
    const int keyOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET |
                           XML_PARSE_NODICT | XML_PARSE_NOBLANKS;
    DIR* keys = ::opendir((dir + "/keys").c_str());
    if (!keys) {
        std::perror(dir.c_str());
        return 1;
    }
    while (const struct dirent* entry = ::readdir(keys)) {
        if (entry->d_name[0] == '.') continue;
        const std::string text = readAll(dir + "/keys/" + entry->d_name);
        // Documents in the additional format are lines, not XML: reading them is the floor.
        if (text.compare(0, 5, "-----") != 0) parseXml(text, keyOptions);
    }
    ::closedir(keys);
    parseXml(readAll(dir + "/registry.xml"), XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR);
    return 0;
}

std::string additionalKey(int i) {
    // Additional keys are one per product: each names a product of its own.
    return "-----BEGIN TARNEL ADDITIONAL KEY-----\n"
           "key_number='AD." +
           std::to_string(100000 + i) +
           ".0001'\n"
           "product_name='tarnel-module-" +
           std::to_string(i) +
           "'\n"
           "lim_date=20301231\n"
           "license_update_date=20270115\n"
           "update_password='pw-" +
           std::to_string(i) +
           "'\n"
           "max_slots=64\n"
           "-----END TARNEL ADDITIONAL KEY-----\n";
}

int make(const std::string& dir, int count) {
    if (fs::exists(dir)) {
        std::cerr << dir << " exists\n";
        return 1;
    }
    for (const char* sub : {"", "/keys", "/backup", "/lock", "/restart", "/instances"})
        fs::create_directories(dir + sub);
    std::ofstream(dir + "/info") << "qv-key-repository-1.0\n";
    const auto writeKey = [&dir](int i) {
        std::string text;
        if (i % 10 < 7) {
            // Several keys of one product: each takes an instance of its own, or none.
            velmora::testing::XmlKeySpec fields =
                velmora::testing::keySpec("QV" + std::to_string(1000000 + i), "vexa-unix", true);
            fields.updateDate = "2027-03-31";
            fields.extra = "  <max-domains type=\"integer\">30</max-domains>\n";
            text = velmora::testing::xmlKeyText(fields);
            if (i % 5 == 0) {
                std::ofstream(dir + "/instances/" + fields.number + "." + fields.version)
                    << "instance-" << i;
            }
        } else {
            text = additionalKey(i);
        }
        std::ofstream(dir + "/keys/keyXX" + std::to_string(i)) << text;
    };
    // The history first: 100 keys that leave with their backups.
    const int history = 100;
    for (int i = count; i < count + history; ++i) writeKey(i);
    {
        velmora::key::Repository repository(dir, true);
        std::vector<std::string> leaving;
        for (const auto& key : repository.getKeys()) leaving.push_back(key->getId());
        for (const std::string& id : leaving) repository.removeKey(id, true);
    }
    for (int i = 0; i < count; ++i) writeKey(i);
    velmora::key::Repository repository(dir, true);
    std::cout << repository.getKeys().size() << " keys, " << repository.getHistorySize()
              << " history items in " << dir << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) return floor(argv[1]);
    if (argc == 4 && std::string(argv[1]) == "--make") return make(argv[2], std::stoi(argv[3]));
    std::cerr << "usage: qv-bench-floor DIR | qv-bench-floor --make DIR N\n";
    return 2;
}
