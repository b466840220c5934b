# Debian packages of each build, sourced by run.sh, test.sh, bench/run.sh and fuzz/run.sh.
BUILD_PACKAGES=(cmake make g++ pkg-config libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev
    libgit2-dev)
# The libFuzzer targets: clang with its runtimes, OpenSSL as the reference digest.
FUZZ_PACKAGES=("${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libssl-dev)
# test.sh also runs the fuzz targets for a few seconds each.
# The tests build git repositories with the git command.
TEST_PACKAGES=("${FUZZ_PACKAGES[@]}" libgtest-dev libcpp-httplib-dev git)
# Google Benchmark; OpenSSL's MD5 is the digest baseline (never linked into the product); git
# makes the work tree of the ignore-rules benchmark.
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev libssl-dev git)
