#!/usr/bin/env bash
# Builds the Debian package: an optimised build without tests in build/deb, then CPack's DEB
# generator, which computes Depends from the executable's libraries with dpkg-shlibdeps.
# Prints the path of reviewer_<version>_<arch>.deb; the build's own output goes to
# build/deb/build.log and is shown only when something fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/ensure-packages.sh" "${DEB_PACKAGES[@]}"

build="$root/build/deb"
log="$build/build.log"
mkdir -p "$build"
umask 022  # the package's folders and files get the usual modes whatever the caller's umask
fail() {
    cat "$log" >&2
    exit 1
}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIEWER_BUILD_TESTS=OFF \
    -DREVIEWER_BUILD_BENCH=OFF -DREVIEWER_SANITIZE=OFF >"$log" 2>&1 || fail
cmake --build "$build" --target reviewer -j "$(nproc)" >>"$log" 2>&1 || fail
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >>"$log" 2>&1 || fail

shopt -s nullglob
packages=("$build"/reviewer_*.deb)
if [[ ${#packages[@]} -ne 1 ]]; then
    echo "build-deb.sh: expected one reviewer_*.deb in $build, found ${#packages[@]}" >&2
    fail
fi
echo "${packages[0]}"
