// The test key server (qv-key-server) as a child process on a port of this machine.
#include "tests/key_server_process.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora {
namespace testing {

namespace fs = boost::filesystem;

namespace {

// Starts a key server as a child process and makes the certificates with which it can serve https.
// Certificates come first, through openssl commands in a shell; their paths then go to the
// KeyServerProcess constructor, which launches the server script and waits for the port it writes.
// The documents directory links test and server: answers are placed there, and the request log is
// read back from it. A command that does not exit with status zero becomes an exception.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Single quotes keep spaces and shell characters in a path literal; the path itself must not
// contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A P-256 key and a certificate for `hosts` (a subjectAltName list) signed by the CA in `dir`.
void signedCertificate(const fs::path& dir, const std::string& name, const std::string& hosts) {
    const fs::path ext = dir / (name + ".ext");
    // The host list is given to the signing command as an extension file, because openssl x509
    // takes the extensions from there and not from the request.
    writeText(ext, "subjectAltName=" + hosts + "\n");
    // The two commands are joined by &&, so a failed request is not followed by signing. With
    // -nodes the private key is stored without a passphrase, so the server can load it unattended.
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "'/CN=qv-key-server test' -keyout " +
        quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".csr")) +
        " 2>/dev/null && openssl x509 -req -days 2 -in " + quoted(dir / (name + ".csr")) + " -CA " +
        quoted(dir / "ca.pem") + " -CAkey " + quoted(dir / "ca.key") +
        " -CAcreateserial -extfile " + quoted(ext) + " -out " + quoted(dir / (name + ".pem")) +
        " 2>/dev/null");
}

}  // namespace

TestCertificates makeTestCertificates(const fs::path& dir) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=qv test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        quoted(dir / "ca.key") + " -out " + quoted(dir / "ca.pem") + " 2>/dev/null");
    // Both certificates need ca.pem and ca.key from the command above, so the CA has to be made
    // first.
    signedCertificate(dir, "server", "IP:127.0.0.1,DNS:localhost");
    signedCertificate(dir, "elsewhere", "DNS:keys.elsewhere.example");
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "elsewhere.pem",
            dir / "elsewhere.key"};
}

KeyServerProcess::KeyServerProcess(const fs::path& documents, const fs::path& cert,
                                   const fs::path& key)
    : documents_(documents) {
    const fs::path portFile = documents / "server.port";
    // A port file left by an earlier server would end the wait below at once and yield an outdated
    // port.
    fs::remove(portFile);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     QV_SOURCE_DIR "/tools/qv-key-server",
                                     "--quiet",
                                     "--documents",
                                     documents.string(),
                                     "--port-file",
                                     portFile.string(),
                                     "--log",
                                     (documents / "requests.log").string()};
    if (!cert.empty()) {
        args.insert(args.end(), {"--tls-cert", cert.string(), "--tls-key", key.string()});
    }
    // The argv pointers refer to the strings in args, which must stay alive and unchanged until
    // execv. That call returns only on failure, and then the child's result is 127.
    child_.reset(new Child([&] {
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 127;
    }));
    // The port file is the sign that the server is ready. Up to 200 waits of 50 ms give it about
    // 10 seconds before the constructor throws.
    for (int i = 0; i < 200 && !fs::exists(portFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(portFile)) throw std::runtime_error("the key server did not start");
    port_ = std::stoi(readText(portFile));
    address_ = std::string(cert.empty() ? "http" : "https") +
               "://127.0.0.1:" + std::to_string(port_) + "/RPC2";
}

KeyServerProcess::~KeyServerProcess() = default;

// The log is read afresh on each call, so the result covers what has been written so far; a log
// that cannot be opened gives an empty list.
std::vector<std::string> KeyServerProcess::requests() const {
    std::vector<std::string> lines;
    std::ifstream in((documents_ / "requests.log").string());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void setAnswer(const fs::path& documents, const std::string& id, const std::string& json) {
    writeText(documents / (id + ".json"), json);
}

}  // namespace testing
}  // namespace velmora
