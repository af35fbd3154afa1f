/*
 * Measures the nesting and number of values of a JSON text in one pass that tracks only strings
 * and punctuation, returning at the first bound passed.
 */
#include "ops/status_text.h"

namespace velmora {
namespace key {

std::string statusShapeProblem(const std::string& text) {
    int depth = 0;
    std::size_t values = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so the quote in \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                if (++depth > kStatusDepthLimit) return "is nested too deeply";
                ++values;
                break;
            case '}':
            case ']':
                --depth;
                break;
            case ',':
            case ':':
                // Separators count like opening brackets: {"a":[1,2]} gives 4, for the {, the
                // colon, the [ and the comma.
                ++values;
                break;
            default:
                break;
        }
        if (values > kStatusValueLimit)
            return "holds more than " + std::to_string(kStatusValueLimit) + " values";
    }
    return std::string();
}

}  // namespace key
}  // namespace velmora
