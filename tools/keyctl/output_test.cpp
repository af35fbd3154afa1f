// Tables as qv-keyctl prints them: aligned and coloured on a terminal, tab-separated elsewhere,
// every cell on one line with its control characters escaped.
#include "tools/keyctl/output.h"

#include <gtest/gtest.h>

namespace velmora {
namespace tools {
namespace {

TEST(TableTextTest, AlignedOnATerminalTabSeparatedElsewhere) {
    Record first, second;
    first.add("id", Cell::string("A.1")).add("state", Cell::string("expired").marked("\033[31m"));
    second.add("id", Cell::string("LONG\x1b.1")).add("state", Cell::string("ok"));
    const std::vector<Record> rows{first, second};
    const std::vector<std::string> columns{"id", "state", "file"};
    EXPECT_EQ(
        "ID          STATE    FILE\n"
        "A.1         \033[31mexpired\033[0m  -\n"
        "LONG\\x1b.1  ok       -\n",
        tableText(rows, columns, true, true, true));
    EXPECT_EQ("A.1\texpired\t-\nLONG\\x1b.1\tok\t-\n",
              tableText(rows, columns, false, false, false));
}

}  // namespace
}  // namespace tools
}  // namespace velmora
