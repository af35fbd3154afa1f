// Temporary files under a pattern, removed unless kept, and a stream over a descriptor.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <ext/stdio_filebuf.h>
#include <ostream>
#include <string>

namespace velmora {
namespace key {
namespace impl {

// An output stream over an already open descriptor, which it owns: closing or destroying the
// stream closes the descriptor.
class OFstream : public std::ostream {
  public:
    explicit OFstream(int fd);
    ~OFstream() override;

    // Closes the buffer when it is open; a failed close sets failbit.
    void close();
    bool is_open() const { return buf_.is_open(); }

  private:
    __gnu_cxx::stdio_filebuf<char> buf_;
};

}  // namespace impl

// A file created under a unique name from a pattern ending in X's, opened for writing.
class MakeTemp {
  public:
    explicit MakeTemp(const boost::filesystem::path& pattern);
    ~MakeTemp();

    MakeTemp(const MakeTemp&) = delete;
    MakeTemp& operator=(const MakeTemp&) = delete;

    int fd;
    std::string name;
    boost::shared_ptr<impl::OFstream> stream;
    // When set, the destructor removes the file.
    bool removeOnDestroy;
};

}  // namespace key
}  // namespace velmora
