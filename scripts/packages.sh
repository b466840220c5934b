# Debian packages of each build, sourced by run.sh, test.sh and bench/run.sh.
BUILD_PACKAGES=(cmake make g++ pkg-config libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libcpp-httplib-dev)
