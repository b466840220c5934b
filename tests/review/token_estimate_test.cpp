// The token estimate against counts a real tokenizer gave (gpt-tokenizer 3.4.0, o200k_base: see
// tests/tokens and scripts/measure-token-estimate.sh, which measures whole projects).
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "review/review_prompts.h"
#include "review/token_estimate.h"

namespace {

// Checks estimateTokens in two ways: whole texts must come close to token counts recorded in a
// table, and short strings that each isolate one rule must match exactly. The raw strings here are
// the source samples, while the prompts are fetched from prompts::systemPromptFor when the test
// runs. The recorded counts are fixed numbers, so editing a sample or a prompt's wording leaves
// its count stale until it is measured again.
constexpr std::string_view kCSource = R"code(#include <stdio.h>
#include <stdlib.h>

/* Reads a line of at most n - 1 bytes into buf; returns 0 at end of file. */
static int read_line(FILE *in, char *buf, size_t n) {
    size_t used = 0;
    int c;
    while (used + 1 < n && (c = fgetc(in)) != EOF) {
        buf[used++] = (char)c;
        if (c == '\n') {
            break;
        }
    }
    buf[used] = '\0';
    return used > 0;
}

int main(int argc, char **argv) {
    char line[256];
    FILE *in = argc > 1 ? fopen(argv[1], "r") : stdin;
    if (in == NULL) {
        perror("fopen");
        return EXIT_FAILURE;
    }
    unsigned long count = 0;
    while (read_line(in, line, sizeof line)) {
        ++count;
    }
    printf("%lu lines\n", count);
    return 0;
}
)code";

// The literal begins right after the opening parenthesis and ends with a newline, so its
// indentation and blank lines are part of the measured input; reformatting it changes what is
// compared with 137.
constexpr std::string_view kPhpSource = R"code(<?php

declare(strict_types=1);

namespace App\Repository;

use PDO;

final class UserRepository
{
    public function __construct(private PDO $connection)
    {
    }

    /**
     * Finds a user by e-mail address, or null when there is none.
     */
    public function findByEmail(string $email): ?array
    {
        $statement = $this->connection->prepare('SELECT id, name, email FROM users WHERE email = :email');
        $statement->execute(['email' => $email]);
        $row = $statement->fetch(PDO::FETCH_ASSOC);

        return $row === false ? null : $row;
    }
}
)code";

constexpr std::string_view kCppSource = R"code(template <typename T>
class RingBuffer {
  public:
    explicit RingBuffer(std::size_t capacity) : items(capacity) {}

    bool push(const T& item) {
        if (count == items.size()) {
            return false;
        }
        items[(head + count) % items.size()] = item;
        ++count;
        return true;
    }

  private:
    std::vector<T> items;
    std::size_t head = 0;
    std::size_t count = 0;
};
)code";

// One row of the tolerance test; the text is an owning string so that samples and prompts fit the
// same table.
struct Counted {
    const char* what;
    std::string text;
    std::uint64_t tokens;  // the real tokenizer's count
};

TEST(TokenEstimateTest, StaysWithinAnEighthOfARealTokenizerOnSourceAndPrompts) {
    const Counted cases[] = {
        {"C source", std::string(kCSource), 227},
        {"PHP source", std::string(kPhpSource), 137},
        {"C++ source", std::string(kCppSource), 108},
        {"C++ system prompt", prompts::systemPromptFor(Cpp), 129},
        {"PHP system prompt", prompts::systemPromptFor(Php), 122},
    };
    for (const Counted& counted : cases) {
        const double estimate = static_cast<double>(estimateTokens(counted.text));
        const double real = static_cast<double>(counted.tokens);
        // The allowance scales with the text and is computed in floating point, so it is not
        // rounded down: for 227 tokens it is 28.375, which accepts whole estimates from 199 to
        // 255.
        EXPECT_NEAR(estimate, real, real / 8) << counted.what;
    }
}

// These rows demand equality, so a change to how the estimator splits text shows up here even when
// the totals above stay within their tolerance. Seven digits, for example, need three groups of at
// most three, and the two accented characters take four bytes but count as 2.
TEST(TokenEstimateTest, CountsRunsNotBytes) {
    const struct {
        std::string_view text;
        std::uint64_t tokens;
    } cases[] = {
        {"", 0},
        {"word", 1},
        {" word", 1},  // the space belongs to the word
        {"a b", 2},
        {"\n        x", 2},  // a line break with its indentation is one token
        {"1234567", 3},      // digits in threes
        {"->", 1},
        {"\xC3\xA9\xC3\xA9", 2},      // per character beyond ASCII, not per byte
        {"sqlite3VdbeMemSetStr", 4},  // a long identifier splits
    };
    for (const auto& c : cases) {
        // The quotes in the message make the empty row and leading blanks visible, and a failed
        // row does not stop the ones after it.
        EXPECT_EQ(estimateTokens(c.text), c.tokens) << '"' << c.text << '"';
    }
}

}  // namespace
