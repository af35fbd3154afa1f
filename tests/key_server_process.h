// A key server on this machine for the update tests: the qv-key-server program as a child
// process, its certificates and its answers.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace velmora {
namespace testing {

// A CA, made with openssl for one test, and a certificate it signed.
struct TestCertificates {
    boost::filesystem::path ca;         // the CA's certificate: what a client trusts
    boost::filesystem::path cert;       // the server's certificate, for 127.0.0.1 and localhost
    boost::filesystem::path key;        // its private key
    boost::filesystem::path wrongHost;  // signed by the same CA, for another host only
    boost::filesystem::path wrongHostKey;
};
TestCertificates makeTestCertificates(const boost::filesystem::path& dir);

// The project's key server, run as a child process on 127.0.0.1 and a free port, serving the
// documents and answers of `documents`; over https when a certificate is given.
class KeyServerProcess {
  public:
    explicit KeyServerProcess(const boost::filesystem::path& documents,
                              const boost::filesystem::path& cert = {},
                              const boost::filesystem::path& key = {});
    ~KeyServerProcess();
    KeyServerProcess(const KeyServerProcess&) = delete;
    KeyServerProcess& operator=(const KeyServerProcess&) = delete;

    // The address to ask: "http://127.0.0.1:PORT/RPC2" (or https).
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // The requests it received, one JSON object per line.
    std::vector<std::string> requests() const;

  private:
    boost::filesystem::path documents_;
    std::unique_ptr<Child> child_;
    std::string address_;
    int port_ = 0;
};

// Writes the answer file `documents`/`id`.json.
void setAnswer(const boost::filesystem::path& documents, const std::string& id,
               const std::string& json);

}  // namespace testing
}  // namespace velmora
