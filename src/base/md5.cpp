/*
 * Computes an MD5 digest incrementally. update() feeds whole 64-byte blocks to transform() and
 * keeps the remainder, fewer than 64 bytes, in the buffer for the next call. finalize() pads that
 * remainder, appends the message length in bits and runs the last one or two blocks, after which
 * hexDigest() only formats the four state words. The order is therefore update, finalize once,
 * then read, as md5Hex() does for a message held in one piece.
 */
#include "base/md5.h"

#include <bit>
#include <cstring>

namespace {

constexpr std::size_t blockSize = 64;

// Message word `index` of the block at `block`, least significant byte first. On little-endian
// targets the memcpy becomes one plain (unaligned) load, usually folded into the add that uses it.
inline std::uint32_t word(const unsigned char* block, int index) {
    // The caller's data may start at any address, so the word is copied out rather than read
    // through a cast pointer.
    const unsigned char* p = block + 4 * index;
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    } else {
        // Each byte is widened to unsigned before its shift; as a promoted int, a byte of 0x80 or
        // more shifted by 24 would reach the sign bit.
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
}

// Writes the low byte first whatever the machine's byte order: 24 becomes 0x18 followed by seven
// zero bytes.
inline void storeLittleEndian64(unsigned char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The four rounds' steps. Each adds the message word and the constant to `a` first: neither
// depends on the previous step, so only the auxiliary function and the rotation lie on the
// dependency chain through `b`.
//   F(b, c, d) = (b & c) | (~b & d), written as ((c ^ d) & b) ^ d.
//   G(b, c, d) = (b & d) | (c & ~d); the two terms never share a bit, so they are added
//                separately and (c & ~d) is ready before `b` is.
//   H(b, c, d) = b ^ c ^ d.
//   I(b, c, d) = c ^ (b | ~d).
#define MD5_STEP_F(a, b, c, d, k, t, s) \
    a += word(block, k) + (t);          \
    a += (((c) ^ (d)) & (b)) ^ (d);     \
    a = std::rotl(a, s) + (b)

#define MD5_STEP_G(a, b, c, d, k, t, s) \
    a += word(block, k) + (t);          \
    a += (c) & ~(d);                    \
    a += (b) & (d);                     \
    a = std::rotl(a, s) + (b)

#define MD5_STEP_H(a, b, c, d, k, t, s) \
    a += word(block, k) + (t);          \
    a += (b) ^ (c) ^ (d);               \
    a = std::rotl(a, s) + (b)

#define MD5_STEP_I(a, b, c, d, k, t, s) \
    a += word(block, k) + (t);          \
    a += (c) ^ ((b) | ~(d));            \
    a = std::rotl(a, s) + (b)

}  // namespace

// The loop ends only when the pointer meets the end exactly, so a length that is not a multiple of
// 64 would run past the data. A length of 0 changes nothing.
void Md5::transform(const unsigned char* data, std::size_t length) {
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];

    for (const unsigned char* block = data; block != data + length; block += blockSize) {
        const std::uint32_t aa = a;
        const std::uint32_t bb = b;
        const std::uint32_t cc = c;
        const std::uint32_t dd = d;

        // Each step overwrites only its first argument, so the calls rotate the variable names
        // instead of moving values between them. This round takes the message words in order, 0 to
        // 15.
        MD5_STEP_F(a, b, c, d, 0, 0xd76aa478u, 7);
        MD5_STEP_F(d, a, b, c, 1, 0xe8c7b756u, 12);
        MD5_STEP_F(c, d, a, b, 2, 0x242070dbu, 17);
        MD5_STEP_F(b, c, d, a, 3, 0xc1bdceeeu, 22);
        MD5_STEP_F(a, b, c, d, 4, 0xf57c0fafu, 7);
        MD5_STEP_F(d, a, b, c, 5, 0x4787c62au, 12);
        MD5_STEP_F(c, d, a, b, 6, 0xa8304613u, 17);
        MD5_STEP_F(b, c, d, a, 7, 0xfd469501u, 22);
        MD5_STEP_F(a, b, c, d, 8, 0x698098d8u, 7);
        MD5_STEP_F(d, a, b, c, 9, 0x8b44f7afu, 12);
        MD5_STEP_F(c, d, a, b, 10, 0xffff5bb1u, 17);
        MD5_STEP_F(b, c, d, a, 11, 0x895cd7beu, 22);
        MD5_STEP_F(a, b, c, d, 12, 0x6b901122u, 7);
        MD5_STEP_F(d, a, b, c, 13, 0xfd987193u, 12);
        MD5_STEP_F(c, d, a, b, 14, 0xa679438eu, 17);
        MD5_STEP_F(b, c, d, a, 15, 0x49b40821u, 22);

        // Step i of this round, counted from 0, takes word (5i + 1) mod 16: 1, 6, 11, 0 and so on.
        MD5_STEP_G(a, b, c, d, 1, 0xf61e2562u, 5);
        MD5_STEP_G(d, a, b, c, 6, 0xc040b340u, 9);
        MD5_STEP_G(c, d, a, b, 11, 0x265e5a51u, 14);
        MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aau, 20);
        MD5_STEP_G(a, b, c, d, 5, 0xd62f105du, 5);
        MD5_STEP_G(d, a, b, c, 10, 0x02441453u, 9);
        MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681u, 14);
        MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8u, 20);
        MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6u, 5);
        MD5_STEP_G(d, a, b, c, 14, 0xc33707d6u, 9);
        MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87u, 14);
        MD5_STEP_G(b, c, d, a, 8, 0x455a14edu, 20);
        MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905u, 5);
        MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8u, 9);
        MD5_STEP_G(c, d, a, b, 7, 0x676f02d9u, 14);
        MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8au, 20);

        // Here step i takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
        MD5_STEP_H(a, b, c, d, 5, 0xfffa3942u, 4);
        MD5_STEP_H(d, a, b, c, 8, 0x8771f681u, 11);
        MD5_STEP_H(c, d, a, b, 11, 0x6d9d6122u, 16);
        MD5_STEP_H(b, c, d, a, 14, 0xfde5380cu, 23);
        MD5_STEP_H(a, b, c, d, 1, 0xa4beea44u, 4);
        MD5_STEP_H(d, a, b, c, 4, 0x4bdecfa9u, 11);
        MD5_STEP_H(c, d, a, b, 7, 0xf6bb4b60u, 16);
        MD5_STEP_H(b, c, d, a, 10, 0xbebfbc70u, 23);
        MD5_STEP_H(a, b, c, d, 13, 0x289b7ec6u, 4);
        MD5_STEP_H(d, a, b, c, 0, 0xeaa127fau, 11);
        MD5_STEP_H(c, d, a, b, 3, 0xd4ef3085u, 16);
        MD5_STEP_H(b, c, d, a, 6, 0x04881d05u, 23);
        MD5_STEP_H(a, b, c, d, 9, 0xd9d4d039u, 4);
        MD5_STEP_H(d, a, b, c, 12, 0xe6db99e5u, 11);
        MD5_STEP_H(c, d, a, b, 15, 0x1fa27cf8u, 16);
        MD5_STEP_H(b, c, d, a, 2, 0xc4ac5665u, 23);

        // Here step i takes word 7i mod 16: 0, 7, 14, 5 and so on.
        MD5_STEP_I(a, b, c, d, 0, 0xf4292244u, 6);
        MD5_STEP_I(d, a, b, c, 7, 0x432aff97u, 10);
        MD5_STEP_I(c, d, a, b, 14, 0xab9423a7u, 15);
        MD5_STEP_I(b, c, d, a, 5, 0xfc93a039u, 21);
        MD5_STEP_I(a, b, c, d, 12, 0x655b59c3u, 6);
        MD5_STEP_I(d, a, b, c, 3, 0x8f0ccc92u, 10);
        MD5_STEP_I(c, d, a, b, 10, 0xffeff47du, 15);
        MD5_STEP_I(b, c, d, a, 1, 0x85845dd1u, 21);
        MD5_STEP_I(a, b, c, d, 8, 0x6fa87e4fu, 6);
        MD5_STEP_I(d, a, b, c, 15, 0xfe2ce6e0u, 10);
        MD5_STEP_I(c, d, a, b, 6, 0xa3014314u, 15);
        MD5_STEP_I(b, c, d, a, 13, 0x4e0811a1u, 21);
        MD5_STEP_I(a, b, c, d, 4, 0xf7537e82u, 6);
        MD5_STEP_I(d, a, b, c, 11, 0xbd3af235u, 10);
        MD5_STEP_I(c, d, a, b, 2, 0x2ad7d2bbu, 15);
        MD5_STEP_I(b, c, d, a, 9, 0xeb86d391u, 21);

        // The values from before the block are added back, modulo 2^32, and the sums are the
        // starting values of the next block, so blocks must be digested in message order.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    // Counts digested bytes only; those still waiting in the buffer are added by finalize().
    totalLength += length;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

void Md5::update(const void* data, std::size_t length) {
    if (length == 0) {
        return;  // `data` may then be null, which memcpy must not see
    }
    const auto* input = static_cast<const unsigned char*>(data);

    // A partial block from an earlier call comes first in the message, so it is topped up and
    // digested before the new input. With 10 bytes held and 200 arriving, 54 complete the block,
    // 128 of the other 146 are digested in place and 18 are kept.
    if (bufferLength != 0) {
        const std::size_t room = blockSize - bufferLength;
        const std::size_t taken = length < room ? length : room;
        std::memcpy(buffer.data() + bufferLength, input, taken);
        bufferLength += taken;
        input += taken;
        length -= taken;
        if (bufferLength < blockSize) {
            return;
        }
        transform(buffer.data(), blockSize);
        buffer.fill(0);
        bufferLength = 0;
    }

    // The buffer is empty at this point, so full blocks can be read directly from the caller's
    // memory and the tail can be stored from the buffer's start.
    const std::size_t whole = length - length % blockSize;
    if (whole != 0) {
        transform(input, whole);
    }
    if (length != whole) {
        std::memcpy(buffer.data(), input + whole, length - whole);
    }
    bufferLength = length - whole;
}

void Md5::finalize() {
    // The length must be fixed before the transform below, which adds the padded size to
    // totalLength as well.
    totalLength += bufferLength;
    const std::uint64_t bitLength = totalLength * 8;

    std::size_t filled = bufferLength;
    buffer[filled++] = 0x80;
    // The 0x80 marker and the 8 length bytes must fit behind the remainder. With 55 bytes held
    // they fill one block exactly; with 56 they need a second, which is why the buffer holds 128
    // bytes.
    const std::size_t padded = filled + 8 <= blockSize ? blockSize : 2 * blockSize;
    std::memset(buffer.data() + filled, 0, padded - 8 - filled);
    storeLittleEndian64(buffer.data() + padded - 8, bitLength);
    transform(buffer.data(), padded);

    buffer.fill(0);
    bufferLength = 0;
}

std::string Md5::hexDigest() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    std::size_t out = 0;
    for (const std::uint32_t word : state) {
        // Each state word is printed from its lowest byte up, and each byte with its high digit
        // first, so 0x67452301 reads "01234567".
        for (int byte = 0; byte < 4; ++byte) {
            const unsigned value = (word >> (8 * byte)) & 0xffu;
            hex[out++] = digits[value >> 4];
            hex[out++] = digits[value & 0x0fu];
        }
    }
    return hex;
}

// Empty data works too: update() returns at once and finalize() digests a single block made of
// padding alone.
std::string md5Hex(std::string_view data) {
    Md5 digest;
    digest.update(data);
    digest.finalize();
    return digest.hexDigest();
}
