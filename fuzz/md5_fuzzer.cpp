// Md5 fed in random pieces (empty ones included) against OpenSSL's MD5 of the whole message,
// and md5Hex against both.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/md5.h"

namespace {

std::string opensslHex(const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        std::abort();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Piece lengths first (0 to 200 bytes each), then the message itself.
    std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (std::size_t& piece : pieces) {
        piece = input.ConsumeIntegralInRange<std::size_t>(0, 200);
    }
    const std::string message = input.ConsumeRemainingBytesAsString();

    Md5 digest;
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        const std::size_t length = std::min(piece, message.size() - at);
        // An empty piece is passed as a null pointer, which update must accept.
        digest.update(length == 0 ? nullptr : message.data() + at, length);
        at += length;
    }
    digest.update(message.data() + at, message.size() - at);
    digest.finalize();

    const std::string reference = opensslHex(message);
    const std::string pieced = digest.hexDigest();
    const std::string whole = md5Hex(message);
    if (pieced != reference || whole != reference) {
        std::fprintf(stderr, "%zu bytes in %zu pieces: pieced %s, md5Hex %s, OpenSSL %s\n",
                     message.size(), pieces.size() + 1, pieced.c_str(), whole.c_str(),
                     reference.c_str());
        std::abort();
    }
    return 0;
}
