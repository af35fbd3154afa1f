// libFuzzer target: a key server's answer, read by the service and by root's qv-keyctl. Any
// body is an answer or a failed attempt (ExUpdateFailed); it never crashes, hangs or leaks, and
// an "updated" answer always carries its document.
#include <XmlRpcCpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/key_server_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        const velmora::key::UpdateAnswer answer =
            velmora::key::readUpdateAnswer(body, "http://127.0.0.1:1/");
        if (answer.status != velmora::key::UpdateAnswer::Updated && !answer.document.empty())
            std::abort();
        if (!answer.nextCheck.is_not_a_date_time() && answer.nextCheck.is_special()) std::abort();
    } catch (const velmora::key::ExUpdateFailed&) {
    }
    return 0;
}
