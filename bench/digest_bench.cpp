// Throughput of md5Hex against OpenSSL's MD5 on the same inputs, with the ratio ours/OpenSSL.
// Both sides produce the 32-character hexadecimal string, so both pay for the rendering and
// the result string; OpenSSL gets its best case: the algorithm fetched once and one digest
// context reused for every message.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/md5.h"

namespace {

// Used both to register the benchmarks and to look up their results, so the ratio table follows
// any change to the list.
const std::vector<std::int64_t> kSizes = {64, 4096, 50000};

// Fills the message from a linear congruential generator with a fixed start, so both benchmarks
// hash identical bytes in every run. The top byte is taken because the low bits of such a
// generator repeat after short periods.
std::string input(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 0x12345678u;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

struct MdDeleter {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Owns the fetched algorithm and the context that hex reuses; because of that shared context,
// calls on one object must not overlap.
class OpenSslMd5 {
  public:
    OpenSslMd5() : md(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx(EVP_MD_CTX_new()) {
        if (!md || !ctx) {
            throw std::runtime_error("OpenSSL MD5 is not available");
        }
    }

    std::string hex(const std::string& data) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Initialising again resets the context, so each call starts a new message after the
        // previous one was finalised.
        if (EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
            throw std::runtime_error("OpenSSL MD5 failed");
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string out(2 * length, '0');
        for (unsigned int i = 0; i < length; ++i) {
            // The high half of the byte comes first: 0xa7 becomes 'a' then '7', and 16 digest
            // bytes fill 32 characters.
            out[2 * i] = digits[digest[i] >> 4];
            out[2 * i + 1] = digits[digest[i] & 0x0f];
        }
        return out;
    }

  private:
    std::unique_ptr<EVP_MD, MdDeleter> md;
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx;
};

void BM_Ours(benchmark::State& state) {
    const std::string data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(md5Hex(data));
    }
    // Makes the library compute the bytes_per_second counter that RecordingReporter collects.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSsl(benchmark::State& state) {
    const std::string data = input(static_cast<std::size_t>(state.range(0)));
    OpenSslMd5 openssl;
    // Compared once before the timed loop, so a mismatch ends this benchmark with an error instead
    // of a throughput, at no cost to the timing.
    if (openssl.hex(data) != md5Hex(data)) {
        state.SkipWithError("digests differ");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(openssl.hex(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The argument name becomes part of the run's name, as in "BM_Ours/bytes:64", which main rebuilds
// for its lookup.
BENCHMARK(BM_Ours)->ArgName("bytes")->ArgsProduct({kSizes});
BENCHMARK(BM_OpenSsl)->ArgName("bytes")->ArgsProduct({kSizes});

// Prints as usual and keeps each run's throughput, by name, for the ratio table.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal.
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Failed runs carry no usable figure, and aggregates such as means are not single
            // measurements.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end()) {
                throughput[run.benchmark_name()] = found->second.value;
            }
        }
    }

    // Bytes per second by full run name; a later run of the same name replaces the earlier one.
    std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so whatever remains is reported as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nMD5 throughput, ours / OpenSSL (target at 50000 B: >= 0.90)\n");
    for (const std::int64_t size : kSizes) {
        const std::string suffix = "/bytes:" + std::to_string(size);
        const auto ours = reporter.throughput.find("BM_Ours" + suffix);
        const auto theirs = reporter.throughput.find("BM_OpenSsl" + suffix);
        // A size lacks a side when a filter left it out or its run failed; no ratio is printed
        // then.
        if (ours == reporter.throughput.end() || theirs == reporter.throughput.end()) {
            continue;
        }
        std::printf("  %6lld B: ours %8.1f MB/s, OpenSSL %8.1f MB/s, ratio %.3f\n",
                    static_cast<long long>(size), ours->second / 1e6, theirs->second / 1e6,
                    ours->second / theirs->second);
    }
    return 0;
}
