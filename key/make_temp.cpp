// mkostemp with O_CLOEXEC, and the stream over the descriptor it gives.
#include "key/make_temp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "key/errors.h"

namespace velmora {
namespace key {
namespace impl {

namespace {
constexpr std::size_t kBufferSize = 8192;
}

OFstream::OFstream(int fd) : std::ostream(nullptr), buf_(fd, std::ios_base::out, kBufferSize) {
    rdbuf(&buf_);
}

OFstream::~OFstream() {
    if (buf_.is_open()) buf_.close();
}

void OFstream::close() {
    if (!buf_.is_open()) return;
    if (!buf_.close()) setstate(std::ios_base::failbit);
}

}  // namespace impl

MakeTemp::MakeTemp(const boost::filesystem::path& pattern) : fd(-1), removeOnDestroy(false) {
    const std::string text = pattern.string();
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // Close-on-exec: nothing this process starts may hold a repository file open.
    fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) throw FilesystemError("mkstemp failed", text, errno);
    name.assign(buffer.data());
    stream.reset(new impl::OFstream(fd));
}

MakeTemp::~MakeTemp() {
    if (stream && stream->is_open()) {
        try {
            stream->close();
        } catch (...) {
        }
    }
    if (removeOnDestroy) ::unlink(name.c_str());
    stream.reset();
}

}  // namespace key
}  // namespace velmora
