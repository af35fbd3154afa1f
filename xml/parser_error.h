// The XML layer's parser error, which is a key error (the one tie between xml/ and key/).
#pragma once

#include <string>

#include "key/errors.h"

namespace velmora {
namespace xml {

// A document that failed to parse, or text that is not valid UTF-8.
class ParserError : public key::ExKeyNotValid {
  public:
    explicit ParserError(const std::string& message) : key::ExKeyNotValid(message) {}
};

}  // namespace xml
}  // namespace velmora
