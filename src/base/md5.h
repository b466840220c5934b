#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// MD5 (RFC 1321), used only as a cache key and a tag, never for security. Whole 64-byte blocks
// are digested straight from the caller's memory; only a trailing partial block is copied.
// One object digests one message: update any number of times, finalize once, read.
class Md5 {
  public:
    Md5() = default;

    void update(const void* data, std::size_t length);
    void update(std::string_view data) { update(data.data(), data.size()); }
    void finalize();
    // 32 lower-case hexadecimal characters; valid after finalize().
    std::string hexDigest() const;

  private:
    // Runs every 64-byte block of [data, data + length) through the compression function;
    // `length` is a multiple of 64.
    void transform(const unsigned char* data, std::size_t length);

    std::array<unsigned char, 128> buffer{};
    std::uint64_t bufferLength = 0;
    std::uint64_t totalLength = 0;
    std::array<std::uint32_t, 4> state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
};

// The MD5 digest of `data` (any bytes, NUL included) in lower-case hexadecimal.
std::string md5Hex(std::string_view data);
