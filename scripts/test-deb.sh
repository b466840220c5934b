#!/usr/bin/env bash
# Builds the Debian package (scripts/build-deb.sh), lists its files and fields, installs it with
# dpkg into a throwaway root and runs the installed `reviewer --version` from there. Exits
# non-zero when the package does not hold what it should.
#
# The throwaway root is an empty folder with its own dpkg database (dpkg --root): nothing is
# installed on this machine and no container is needed. That database knows none of this
# machine's packages, so the libraries named in Depends cannot be found installed there;
# --force-depends lets dpkg go on, and the installed executable then runs against this
# machine's own libraries, which the package's Depends were computed from.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

deb=$("$root/scripts/build-deb.sh")
failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}

echo "== dpkg-deb -c $deb"
dpkg-deb -c "$deb"
echo "== dpkg-deb -I $deb"
dpkg-deb -I "$deb"
echo "=="

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
check "file name reviewer_<Version>_<Architecture>.deb" \
    test "$(basename "$deb")" = "reviewer_${version}_$(field Architecture).deb"
check "Architecture is this machine's" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Package is reviewer" test "$(field Package)" = reviewer
check "Maintainer is set" test -n "$(field Maintainer)"
check "Description is set" test -n "$(field Description)"
depends_on_the_libraries() {
    local depends
    depends=$(field Depends)
    [[ $depends == *libc6* && $depends == *libcurl* && $depends == *libsqlite3* ]]
}
check "Depends names libc, libcurl and SQLite (from dpkg-shlibdeps)" depends_on_the_libraries
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
check "files: the executable, the manual page and the README, nothing else" test "$files" = \
    "./usr/bin/reviewer ./usr/share/doc/reviewer/README.md ./usr/share/man/man1/reviewer.1 "
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
check "every entry owned by root" test "$owners" = root/root

throwaway=$(mktemp -d)
trap 'rm -rf "$throwaway"' EXIT
admin="$throwaway/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
# dpkg looks for ldconfig and friends on PATH before it installs anything. Its complaints about
# the missing dependencies are expected (see above), so they are shown only when it fails.
echo "== dpkg --root=$throwaway -i $(basename "$deb")"
if ! PATH="$PATH:/usr/sbin:/sbin" dpkg --root="$throwaway" --force-not-root --force-depends \
    --log=/dev/null -i "$deb" 2>"$throwaway.dpkg-errors"; then
    cat "$throwaway.dpkg-errors" >&2
    rm -f "$throwaway.dpkg-errors"
    exit 1
fi
rm -f "$throwaway.dpkg-errors"
check "dpkg records the package as installed" \
    test "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' reviewer)" = "ii "
installed_version=$("$throwaway/usr/bin/reviewer" --version)
echo "$throwaway/usr/bin/reviewer --version: $installed_version"
check "the installed reviewer --version names the package's version" \
    test "$installed_version" = "reviewer $version"
man_warnings=$(MANWIDTH=80 man --warnings -l "$throwaway/usr/share/man/man1/reviewer.1" 2>&1 \
    >/dev/null) || man_warnings+=" (man failed)"
check "the installed manual page renders without warnings" test -z "$man_warnings"

if [[ $failures -ne 0 ]]; then
    echo "test-deb.sh: $failures check(s) failed" >&2
    exit 1
fi
echo "test-deb.sh: $deb passed every check"
