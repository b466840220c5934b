#include "base/md5.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Every expected digest below was computed independently of this code (with a reference MD5
// tool) and is written in lower case, so each equality also checks length and letter case.

namespace {

// `length` bytes covering every byte value, NUL and non-ASCII included.
std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
    }
    return bytes;
}

struct KnownDigest {
    std::string input;
    const char* digest;
};

std::string printable(const std::string& input) {
    return input.size() <= 80 ? input : std::to_string(input.size()) + " bytes";
}

TEST(Md5, ReproducesTheReferenceTestSuite) {
    const std::vector<KnownDigest> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const KnownDigest& known : suite) {
        EXPECT_EQ(md5Hex(known.input), known.digest) << printable(known.input);
    }
}

// 55/56 and 119/120 bytes sit on either side of the point where the length trailer no longer
// fits behind the last partial block; 63/64/65 and 127/128/129 around whole blocks.
TEST(Md5, MatchesReferenceAroundBlockAndPaddingBoundaries) {
    const std::vector<std::pair<std::size_t, const char*>> cases = {
        {0, "d41d8cd98f00b204e9800998ecf8427e"},      {1, "13c8ffd977013703a701cf8e11deac65"},
        {55, "d872aa0473a24da995ce4ac518ade767"},     {56, "e23567645846677c205de80f9779081b"},
        {57, "1fe5e4a27e12484d7203d0b60c21c51f"},     {63, "4775b66278a8fc132ff80923378216cd"},
        {64, "71e123b70c7aa64826fcfe472694cd1c"},     {65, "5949948f26e35203661075214faa3966"},
        {119, "87f72c7241c5fe218bb4df8c0aba3232"},    {120, "bf240b8b7407fba3805adeec63a03b77"},
        {127, "520bdc2dbab7c25d64263ffb242d9e98"},    {128, "3e93b378458b77da96b2357c3bda8cc2"},
        {129, "d1ae06bbf9128955a34bedb6231eee62"},    {1000, "c3cb8ae118768782aa1896d7fb2827ef"},
        {100000, "55778fe7139f4f7527c73f2ded2433c0"},
    };
    for (const auto& [length, digest] : cases) {
        EXPECT_EQ(md5Hex(pattern(length)), digest) << length << " bytes";
    }
}

// Every length from 0 to 300 at once: the digest of all their digests, concatenated.
TEST(Md5, MatchesReferenceForEveryShortLength) {
    std::string digests;
    for (std::size_t length = 0; length <= 300; ++length) {
        digests += md5Hex(pattern(length));
    }
    EXPECT_EQ(md5Hex(digests), "3ec9002491042c048173128a4fb278f3");
}

TEST(Md5, DigestsNulBytesInFull) {
    using namespace std::string_literals;
    EXPECT_EQ(md5Hex("\0"s), "93b885adfe0da089cdf634904fd59f71");
    EXPECT_EQ(md5Hex("abc\0def"s), "a5e4d5963ae44c1f4bfb37b1a3d55a3c");
    EXPECT_EQ(md5Hex(std::string(64, '\0')), "3b5d3c7d207e37dceeedd301e35e2e58");
}

// Splits the 1000-byte pattern into pieces whose sizes cycle through `sizes`; the digest must
// not depend on where the pieces end.
TEST(Md5, PiecewiseUpdatesAgreeWithOneCall) {
    const std::string message = pattern(1000);
    const char* const expected = "c3cb8ae118768782aa1896d7fb2827ef";
    const std::vector<std::vector<std::size_t>> splits = {
        {1},      // byte by byte
        {63, 1},  // the buffer filled exactly
        {64},     // whole blocks only
        {0, 1, 2, 3, 5, 7, 11, 13, 17, 0, 63, 64, 65, 127, 128, 129},
        {100, 27},  // a partial block, then several
        {999},      // all but the last byte
        {1000},
    };
    for (const auto& sizes : splits) {
        Md5 digest;
        std::size_t offset = 0;
        for (std::size_t i = 0; offset < message.size(); ++i) {
            const std::size_t size = std::min(sizes[i % sizes.size()], message.size() - offset);
            digest.update(message.data() + offset, size);
            offset += size;
        }
        digest.finalize();
        std::string shape;
        for (const std::size_t size : sizes) {
            shape += std::to_string(size) + " ";
        }
        EXPECT_EQ(digest.hexDigest(), expected) << "pieces cycling through " << shape;
    }
}

TEST(Md5, AcceptsEmptyUpdatesWithoutData) {
    Md5 digest;
    digest.update(nullptr, 0);
    digest.update("abc");
    digest.update(nullptr, 0);
    digest.finalize();
    EXPECT_EQ(digest.hexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
