# Debian packages of each build, sourced by run.sh, test.sh, bench/run.sh and fuzz/run.sh.
BUILD_PACKAGES=(cmake make g++ pkg-config libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev
    libpq-dev libgit2-dev)
# The libFuzzer targets: clang with its runtimes, OpenSSL as the reference digest.
FUZZ_PACKAGES=("${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libssl-dev)
# scripts/build-deb.sh: CPack's DEB generator computes Depends with dpkg-shlibdeps.
DEB_PACKAGES=("${BUILD_PACKAGES[@]}" dpkg-dev)
# test.sh also runs the fuzz targets for a few seconds each and checks the Debian package; the
# install test renders the manual page with man; cmark-gfm renders the Markdown summary as
# GitHub does; the PostgreSQL tests start a throwaway server of their own; the tests build git
# repositories with the git command; the HTML page is checked in Chromium; python3-jsonschema
# checks the Code Quality report against its schema; clang-format checks the sources' format.
TEST_PACKAGES=("${FUZZ_PACKAGES[@]}" libgtest-dev libcpp-httplib-dev man-db dpkg-dev cmark-gfm
    postgresql git chromium python3-jsonschema clang-format)
# Google Benchmark; OpenSSL's MD5 is the digest baseline (never linked into the product); git
# makes the work tree of the ignore-rules benchmark; the shard benchmark starts a throwaway
# PostgreSQL server; GNU time reads the reviewer's own peak memory; strace counts the files a run
# with REVIEW_BASE opens.
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev libssl-dev git postgresql time strace)
