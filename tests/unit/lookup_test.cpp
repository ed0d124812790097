// Upper-casing of symbols typed by the user.

#include <gtest/gtest.h>

#include "commands.hpp"

namespace zelkora::cli {
namespace {

TEST(LookupUpperCase, AsciiAndUnicode) {
    // Upper-casing may lengthen the text: ß becomes SS and the single character ﬁ becomes FI, so a
    // mapping of one character to one character would fail here.
    const std::pair<const char*, const char*> cases[] = {
        {"aapl", "AAPL"}, {"Brk.b", "BRK.B"}, {"MSFT", "MSFT"}, {"", ""},
        {"abc-123_x", "ABC-123_X"}, {"é", "É"}, {"straße", "STRASSE"}, {"ωmega", "ΩMEGA"}, {"ﬁx", "FIX"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(upper_case(in), out);
    }
}

}  // namespace
}  // namespace zelkora::cli
