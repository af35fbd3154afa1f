// The interface every key document reader implements; the readers register their formats.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "key/key.h"

namespace velmora {
namespace key {

// Reader of one key document format.
class KeyFormatHandler {
  public:
    virtual ~KeyFormatHandler() = default;
    // True when the text looks like this format.
    virtual bool testFormat(const std::string& text) const = 0;
    virtual KeyPtr fromString(const std::string& text, const std::string& name) const = 0;
};

using KeyFormatHandlerPtr = boost::shared_ptr<KeyFormatHandler>;

}  // namespace key
}  // namespace velmora
