// The keys.getUpdate call over libcurl, its time and size bounds, and the answer read into an
// outcome.
#include "update/key_server_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "xmlrpc/xmlrpc_util.h"

namespace velmora {
namespace key {

namespace {

// libcurl, loaded the first time a key server is asked: the commands that never ask one (all
// but update, and the service until a key is due) neither load it nor the twenty-odd libraries
// it brings. Bound at once, as the program's own libraries are; set up once.
struct Curl {
    // The pointer types come from curl's own header. decltype uses the declaration without
    // evaluating it, so these members need no link to libcurl. A function added here also needs
    // its bind line in libcurl(), or it stays null.
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_free) free;
};

// Hands out the filled table or throws ExUpdateFailed. The outcome of the first call is kept for
// the life of the process: after a failed load, later calls throw the same text without trying
// again. The library is not closed, so the pointers stay valid.
const Curl& libcurl() {
    static Curl loaded;
    static bool ready = false;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        void* const library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            failure = ::dlerror();
            return;
        }
        // Starts true because bind only ever clears it: one missing function leaves it false
        // whatever is found afterwards.
        ready = true;
        // Takes the member by reference, so the cast follows that member's own type. The message
        // is written only while ready still holds, so it names the first missing function, not the
        // last.
        const auto bind = [&](auto& function, const char* name) {
            using Function = std::remove_reference_t<decltype(function)>;
            function = reinterpret_cast<Function>(::dlsym(library, name));
            if (!function && ready) failure = std::string("libcurl.so.4 has no ") + name;
            ready = ready && function;
        };
        bind(loaded.global_init, "curl_global_init");
        bind(loaded.easy_init, "curl_easy_init");
        bind(loaded.easy_setopt, "curl_easy_setopt");
        bind(loaded.easy_perform, "curl_easy_perform");
        bind(loaded.easy_getinfo, "curl_easy_getinfo");
        bind(loaded.easy_strerror, "curl_easy_strerror");
        bind(loaded.easy_cleanup, "curl_easy_cleanup");
        bind(loaded.slist_append, "curl_slist_append");
        bind(loaded.slist_free_all, "curl_slist_free_all");
        bind(loaded.url, "curl_url");
        bind(loaded.url_cleanup, "curl_url_cleanup");
        bind(loaded.url_get, "curl_url_get");
        bind(loaded.url_set, "curl_url_set");
        bind(loaded.free, "curl_free");
        // Runs inside call_once, so no other thread can use the table before the global setup has
        // returned, and only when every function was found.
        if (ready) loaded.global_init(CURL_GLOBAL_DEFAULT);
    });
    // Thrown outside the call_once block: an exception leaving the block would not count as done,
    // and the next caller would run the load again.
    if (!ready) throw ExUpdateFailed("Cannot load libcurl: " + failure);
    return loaded;
}

// Owns one parsed URL. If libcurl() throws while the member is initialised, the object never
// exists and its destructor does not run; once it exists, libcurl() has succeeded and cannot throw
// in the destructor. The handle may still be null, which parseAddress checks.
struct UrlHandle {
    CURLU* url = libcurl().url();
    ~UrlHandle() { libcurl().url_cleanup(url); }
    // Copies the part and gives libcurl's own allocation back through its free. A part that the
    // URL lacks comes back as an empty string.
    std::string part(CURLUPart which) const {
        char* text = nullptr;
        if (libcurl().url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::string();
        const std::string result = text;
        libcurl().free(text);
        return result;
    }
};

bool isLoopbackHost(std::string host) {
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
    // A URL carries an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
    // "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct in6_addr v6;
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

// Parses the address; true when it is plain http to a loopback host.
bool parseAddress(const std::string& address, UrlHandle& url) {
    // With no flags set, libcurl does not guess a scheme, so an address without one is refused
    // here. Messages use shownAddress, which keeps a password in the address out of them.
    if (!url.url || libcurl().url_set(url.url, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        throw ExUpdateFailed("Not a key server address: \"" + shownAddress(address) + "\"");
    const std::string scheme = url.part(CURLUPART_SCHEME);
    if (scheme == "https") return false;
    if (scheme == "http" && isLoopbackHost(url.part(CURLUPART_HOST))) return true;
    throw ExUpdateFailed("Refusing key server address \"" + shownAddress(address) +
                         "\": https is required (http only to this machine)");
}

// State shared between post and the two callbacks, which libcurl hands back to them as a plain
// pointer. tooLarge tells requireAnswer why collect stopped the transfer.
struct Transfer {
    std::string body;
    bool tooLarge = false;
    const std::function<bool()>* interrupted = nullptr;
};

// Called once per piece of the body, so the limit is tested against the sum before anything is
// appended: a body of exactly kMaxAnswerSize bytes passes, one more byte stops it.
size_t collect(char* data, size_t size, size_t count, void* user) {
    Transfer& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer.body.size() + bytes > kMaxAnswerSize) {
        transfer.tooLarge = true;
        return 0;  // ends the transfer
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// libcurl also calls this while no data moves, so a silent server can still be interrupted. A
// result other than 0 aborts with CURLE_ABORTED_BY_CALLBACK. Both a null pointer and an empty
// function mean that nobody can interrupt.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const Transfer& transfer = *static_cast<Transfer*>(user);
    return transfer.interrupted && *transfer.interrupted && (*transfer.interrupted)() ? 1 : 0;
}

// The call has one parameter, a struct with the named members, wrapped in the params array. The
// update ticket travels in it, which is why askForUpdate masks that text in whatever comes back.
std::string callText(const UpdateRequest& request) {
    XmlRpcValue parameters = XmlRpcValue::makeStruct();
    parameters.structSetValue("key_number", XmlRpcValue::makeString(request.keyNumber));
    parameters.structSetValue("product", XmlRpcValue::makeString(request.product));
    parameters.structSetValue("update_ticket", XmlRpcValue::makeString(request.ticket));
    parameters.structSetValue("instance_id", XmlRpcValue::makeString(request.instanceId));
    parameters.structSetValue("client", XmlRpcValue::makeString(clientName()));
    XmlRpcValue params = XmlRpcValue::makeArray();
    params.arrayAppendItem(parameters);
    return xmlrpc_util::SerializeCall("keys.getUpdate", params);
}

// Frees the header list along with the handle: libcurl does not copy the list, so it has to last
// until the transfer is over.
struct Easy {
    CURL* handle = libcurl().easy_init();
    struct curl_slist* headers = nullptr;
    ~Easy() {
        libcurl().slist_free_all(headers);
        libcurl().easy_cleanup(handle);
    }
};

// The options of one call: the request's text posted to `address` with only the protocol it may
// use, no redirect, no signal, the time limits, certificate checks (against `options.caFile`
// alone when it is set), and the answer collected into `transfer`. What the handle points to
// (`call`, `agent`, `transfer`, `error`) must outlive the call.
void setCallOptions(Easy& easy, const std::string& address, const std::string& call,
                    const std::string& agent, Transfer& transfer, char* error,
                    const KeyServerOptions& options, bool loopback) {
    CURL* const curl = easy.handle;
    // The real function is variadic and is reached here through a pointer, without the header's
    // type-checking macro. Numbers must therefore have the exact type the option expects, hence
    // the L suffixes and the casts to long and curl_off_t.
    const auto setopt = libcurl().easy_setopt;
    easy.headers = libcurl().slist_append(easy.headers, "Content-Type: text/xml");
    // A header name with nothing after the colon removes that header, so libcurl does not hold
    // back the body waiting for a "100 Continue".
    easy.headers = libcurl().slist_append(easy.headers, "Expect:");

    setopt(curl, CURLOPT_URL, address.c_str());
    setopt(curl, CURLOPT_PROTOCOLS_STR, loopback ? "http" : "https");
    // A redirect is thus an ordinary answer whose status is not 200, and requireAnswer rejects it.
    // The ticket is not sent on to another address.
    setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(curl, CURLOPT_NOSIGNAL, 1L);
    setopt(curl, CURLOPT_POST, 1L);
    setopt(curl, CURLOPT_POSTFIELDS, call.data());
    // The size is given, so libcurl does not look for a terminating zero in the text.
    setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.size()));
    setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
    setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // Connecting is part of the whole call, so its limit is cut to the total: 30 s to connect with
    // 10 s in all gives 10 s.
    setopt(curl, CURLOPT_CONNECTTIMEOUT,
           static_cast<long>(std::min(options.connectTimeout, options.timeout).count()));
    setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
    setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host asked; the option above checks the
    // chain of issuers.
    setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) {
        // The file replaces the system's store: the directory of certificates built into
        // libcurl is left out too.
        setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
        setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // This machine is never reached through a proxy.
    if (loopback) setopt(curl, CURLOPT_PROXY, "");
    setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // The progress callback is off by default; without this line the interruption check would not
    // run.
    setopt(curl, CURLOPT_NOPROGRESS, 0L);
    setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    setopt(curl, CURLOPT_ERRORBUFFER, error);
}

// Throws ExUpdateFailed unless the call ended with an answer of HTTP status 200 within the
// bounds; a server that is busy may say when to come back (Retry-After, capped).
void requireAnswer(CURL* curl, CURLcode result, const Transfer& transfer, const char* error,
                   const KeyServerOptions& options, const std::string& where) {
    // Tested before the result code: collect's refusal reaches libcurl as a write error, which the
    // general case below would report without the real reason.
    if (transfer.tooLarge)
        throw ExUpdateFailed("The answer of " + where + " is larger than " +
                             std::to_string(kMaxAnswerSize) + " bytes");
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw ExUpdateFailed("No answer from " + where + " within " +
                             std::to_string(options.timeout.count()) + " s");
    if (result == CURLE_ABORTED_BY_CALLBACK)
        throw ExUpdateFailed("Asking " + where + " was interrupted");
    if (result != CURLE_OK) {
        // The buffer holds the more precise text, but libcurl may leave it empty; post starts it
        // as "" so that this test is valid.
        std::string detail = error[0] ? error : libcurl().easy_strerror(result);
        throw ExUpdateFailed("Cannot ask " + where + ": " + detail);
    }
    long status = 0;
    libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        std::chrono::seconds retryAfter(0);
        curl_off_t seconds = -1;
        // Only 429 and 503 are read for a delay. libcurl gives 0 when the header is absent, so
        // that case keeps retryAfter at 0, which stands for no advice from the server.
        if ((status == 429 || status == 503) &&
            libcurl().easy_getinfo(curl, CURLINFO_RETRY_AFTER, &seconds) == CURLE_OK &&
            seconds > 0) {
            retryAfter =
                std::min<std::chrono::seconds>(std::chrono::seconds(seconds), kMaxRetryAfter);
        }
        throw ExUpdateFailed(
            where + " answered HTTP status " + std::to_string(status) +
                (retryAfter.count() > 0
                     ? " (retry after " + std::to_string(retryAfter.count()) + " s)"
                     : std::string()),
            retryAfter);
    }
}

// The HTTP exchange: the body of a 200 answer. Everything else is a failed attempt.
std::string post(const UpdateRequest& request, const KeyServerOptions& options, bool loopback,
                 const std::string& where) {
    Easy easy;
    if (!easy.handle) throw ExUpdateFailed("Cannot ask " + where + ": curl_easy_init failed");
    const std::string call = callText(request);
    const std::string agent = clientName();
    Transfer transfer;
    transfer.interrupted = &options.interrupted;
    char error[CURL_ERROR_SIZE] = "";
    setCallOptions(easy, request.address, call, agent, transfer, error, options, loopback);
    const CURLcode result = libcurl().easy_perform(easy.handle);
    requireAnswer(easy.handle, result, transfer, error, options, where);
    return transfer.body;
}

}  // namespace

// Turns the body into an outcome or throws ExUpdateFailed. Status is required, "key" is required
// only with "updated", and the other members may be absent, but a member that is looked at must
// have its proper type. Members not named here are ignored.
UpdateAnswer readUpdateAnswer(const std::string& body, const std::string& where) {
    const auto garbage = [&](const std::string& why) {
        return ExUpdateFailed(where + " sent no valid answer: " + why);
    };
    xmlrpc_util::ResponseOutcome outcome;
    try {
        outcome = xmlrpc_util::ParseOutcome(body, kMaxAnswerSize);
    } catch (const XmlRpcFault& fault) {
        throw garbage(fault.getFaultString());
    }
    // A well-formed fault is the server's own refusal, so it is reported with its code and text
    // and not as an invalid answer.
    if (outcome.isFault)
        throw ExUpdateFailed(where + " answered fault " + std::to_string(outcome.faultCode) + ": " +
                             outcome.faultString);
    const XmlRpcValue& answer = outcome.result;
    if (answer.getType() != XMLRPC_TYPE_STRUCT) throw garbage("the result is not a struct");
    // False means absent, which each caller judges for itself; a wrong type throws at once, so an
    // optional member is not silently dropped when malformed.
    const auto member = [&](const char* name, xmlrpc_type type, const char* typeName) {
        if (!answer.structHasKey(name)) return false;
        if (answer.structGetValue(name).getType() != type)
            throw garbage(std::string("\"") + name + "\" is not " + typeName);
        return true;
    };
    UpdateAnswer result;
    if (!member("status", XMLRPC_TYPE_STRING, "a string")) throw garbage("no \"status\"");
    const std::string status = answer.structGetValue("status").getString();
    if (status == "updated") {
        result.status = UpdateAnswer::Updated;
        if (!member("key", XMLRPC_TYPE_BASE64, "base64"))
            throw garbage("\"updated\" without \"key\"");
        result.document = xmlrpc_util::getBase64(answer.structGetValue("key"));
    } else if (status == "current") {
        result.status = UpdateAnswer::Current;
    } else if (status == "revoked") {
        result.status = UpdateAnswer::Revoked;
    } else {
        throw garbage("unknown status \"" + status + "\"");
    }
    if (member("next_check", XMLRPC_TYPE_DATETIME, "a dateTime.iso8601")) {
        try {
            result.nextCheck = xmlrpc_util::time_from_xmlrpc(answer.structGetValue("next_check"));
        } catch (const std::exception& e) {
            throw garbage(std::string("\"next_check\": ") + e.what());
        }
        // A special value, such as not-a-date-time, can come out of the conversion without an
        // exception, so it is turned away separately.
        if (result.nextCheck.is_special()) throw garbage("\"next_check\" is not a time");
    }
    if (member("message", XMLRPC_TYPE_STRING, "a string"))
        result.message = answer.structGetValue("message").getString();
    return result;
}

std::string clientName() { return std::string("qv-engine-kv/") + QV_VERSION; }

// Drops the user name and password from an address. The search for '@' ends before the first '/',
// '?' or '#', and takes the last one: "u:p@host/x@y" after the scheme becomes "host/x@y".
std::string shownAddress(const std::string& address) {
    const std::string::size_type scheme = address.find("://");
    if (scheme == std::string::npos) return address;
    const std::string::size_type start = scheme + 3;
    const std::string::size_type end = address.find_first_of("/?#", start);
    const std::string::size_type at = address.rfind('@', end == std::string::npos ? end : end - 1);
    if (at == std::string::npos || at < start) return address;
    return address.substr(0, start) + address.substr(at + 1);
}

// The search resumes after the inserted mask, not inside it. With the secret "ticket", "bad
// ticket" becomes "bad [update ticket]" and the search goes on at 4 + 15 = 19, the end; starting
// again at 4 would find the word in the mask and never finish.
std::string withoutSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    static const std::string mask = "[update ticket]";
    for (std::string::size_type at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + mask.size()))
        text.replace(at, secret.size(), mask);
    return text;
}

// Applies the same rules as a real call without contacting the server. It does load libcurl, so it
// can also throw when the library is unavailable.
void checkKeyServerAddress(const std::string& address) {
    UrlHandle url;
    parseAddress(address, url);
}

// Checks the address before anything is sent, then posts and reads the answer. Every
// std::exception leaves as ExUpdateFailed with the ticket masked, because the server may echo it
// in a fault or status text.
UpdateAnswer askForUpdate(const UpdateRequest& request, const KeyServerOptions& options) {
    try {
        UrlHandle url;
        const bool loopback = parseAddress(request.address, url);
        const std::string where = shownAddress(request.address);
        UpdateAnswer answer = readUpdateAnswer(post(request, options, loopback, where), where);
        answer.message = withoutSecret(answer.message, request.ticket);
        return answer;
    } catch (const ExUpdateFailed& e) {
        // Caught ahead of the general case so that the server's retry delay survives the
        // rebuilding of the exception.
        throw ExUpdateFailed(withoutSecret(e.what(), request.ticket), e.retryAfter());
    } catch (const std::exception& e) {
        throw ExUpdateFailed(withoutSecret(e.what(), request.ticket));
    }
}

}  // namespace key
}  // namespace velmora
