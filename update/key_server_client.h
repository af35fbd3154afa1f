// The client of a key server: one `keys.getUpdate` call over HTTP(S) with libcurl, bounded
// in time and size, and its answer read into an outcome. Its own file: the only network code.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "key/dates.h"

namespace velmora {
namespace key {

// One question to a key server: "keys.getUpdate" for one key.
struct UpdateRequest {
    std::string address;  // the key server's address, as the key names it
    std::string keyNumber;
    std::string product;
    std::string ticket;  // the key's update ticket: a secret
    std::string instanceId;
};

// How the question is asked.
struct KeyServerOptions {
    // The whole call, connection included.
    std::chrono::seconds timeout{60};
    std::chrono::seconds connectTimeout{10};
    // A file of CA certificates that replaces the system's store; empty: the system's store.
    std::string caFile;
    // Asked while the call runs; true ends it as a failed attempt.
    std::function<bool()> interrupted;
};

// The server's answer.
struct UpdateAnswer {
    enum Status { Updated, Current, Revoked };
    Status status = Current;
    std::string document;  // the new key document ("updated" only)
    // When to ask next; not-a-date-time when the server did not say.
    DateTime nextCheck;
    std::string message;  // empty when the server sent none
};

// A question that got no usable answer: the server could not be reached, timed out, answered
// with an HTTP error or an XML-RPC fault, or sent something that is not an answer.
class ExUpdateFailed : public std::runtime_error {
  public:
    explicit ExUpdateFailed(const std::string& message,
                            std::chrono::seconds retryAfter = std::chrono::seconds(0))
        : std::runtime_error(message), retryAfter_(retryAfter) {}
    // The earliest next attempt the server asked for (HTTP 429 or 503 with Retry-After); zero
    // when it asked for none.
    std::chrono::seconds retryAfter() const { return retryAfter_; }

  private:
    std::chrono::seconds retryAfter_;
};

// The answer in the HTTP body `body` of the key server `where` (as shown in messages);
// ExUpdateFailed for a fault or for anything that is not an answer.
UpdateAnswer readUpdateAnswer(const std::string& body, const std::string& where);

// The largest answer read; a longer one is a failed attempt.
constexpr std::size_t kMaxAnswerSize = 1024 * 1024;
// The longest wait a server's Retry-After can ask for.
constexpr std::chrono::hours kMaxRetryAfter{24};

// Refuses (ExUpdateFailed) an address that the service does not ask: anything but https, or
// http to a host other than a loopback one (127.0.0.0/8, ::1, localhost).
void checkKeyServerAddress(const std::string& address);

// The address as it may be shown: without user name and password.
std::string shownAddress(const std::string& address);

// `text` with every occurrence of `secret` masked.
std::string withoutSecret(std::string text, const std::string& secret);

// Asks the key server for a newer key. Throws ExUpdateFailed; its message never holds the
// update ticket.
UpdateAnswer askForUpdate(const UpdateRequest& request, const KeyServerOptions& options);

// What the client calls itself: "qv-engine-kv/" and the version.
std::string clientName();

}  // namespace key
}  // namespace velmora
