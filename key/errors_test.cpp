// The library's exception messages, compared whole.
#include "key/errors.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

namespace velmora {
namespace key {
namespace {

TEST(FilesystemErrorTest, MessageJoinsThePartsThatArePresent) {
    struct Case {
        const char* operation;
        const char* path;
        int error;
        std::string expected;
    };
    // An empty path drops its own ": " as well, and error 0 drops the system text, so the last row
    // gives "mkstemp failed" + ": Permission denied" with a single separator.
    const Case cases[] = {
        {"Cannot open file", "/etc/qv/keys/info", 0, "Cannot open file: /etc/qv/keys/info"},
        {"Cannot create", "", 0, "Cannot create"},
        {"Cannot create", "/x/lock", ENOENT, "Cannot create: /x/lock: No such file or directory"},
        {"mkstemp failed", "", EACCES, "mkstemp failed: Permission denied"},
    };
    for (const Case& c : cases) {
        const FilesystemError error(c.operation, c.path, c.error);
        EXPECT_EQ(c.expected, error.what());
        EXPECT_EQ(c.operation, error.getOperation());
        // The getters give back the parts as passed, even the empty path or the 0 that the message
        // leaves out.
        EXPECT_EQ(c.path, error.getPath());
        EXPECT_EQ(c.error, error.getErrorNumber());
    }
}

TEST(SystemErrorTest, MessageAlwaysCarriesTheSystemText) {
    // Unlike in FilesystemError, error number 0 still adds its text here.
    EXPECT_EQ(std::string("select: ") + strerror(0), system_error("select", 0).what());
    const system_error error("fork()", EAGAIN);
    EXPECT_EQ("fork(): Resource temporarily unavailable", std::string(error.what()));
    EXPECT_EQ(EAGAIN, error.getErrorNumber());
    // The failed stream discards the later inserts too, so the text for EINVAL is lost with the
    // operation.
    EXPECT_EQ("", system_error::createMessage(nullptr, EINVAL));
}

}  // namespace
}  // namespace key
}  // namespace velmora
