/*
 * Checks groupedNumber over a table, from zero and 999, which get no comma, to the largest 64-bit
 * value, which a signed conversion would turn into -1.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

namespace {

TEST(NumberTextTest, GroupsDigitsByThousands) {
    const struct {
        std::uint64_t number;
        const char* text;
    } cases[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1,000"},
                 {65536, "65,536"},
                 {100000, "100,000"},
                 {5424246, "5,424,246"},
                 {18446744073709551615ULL, "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) {
        EXPECT_EQ(groupedNumber(c.number), c.text);
    }
}

}  // namespace
