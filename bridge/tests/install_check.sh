#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a user would: the
# programs run from PREFIX/bin, the plug-in has its soname link, and the
# example host compiled with pkg-config's flags loads the installed plug-in.
# usage: install_check.sh <build dir> <example source> <expected output>
set -euo pipefail
build=$1 example=$2 expected=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install.XXXXXX")
trap 'rm -rf "$dir"' EXIT
prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_check: $*" >&2; exit 1; }
for program in vorn-ingest vorn-inspect vorn-stress vorn-materialize vorn-cas; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not installed"
  "$prefix/bin/$program" --version | grep -q "^$program " || fail "$program --version"
done
[ -e "$prefix/bin/vorn-bridge-example" ] && fail "the example host is installed"
[ "$(readlink "$prefix/lib/libvornbridge.so")" = libvornbridge.so.21.1 ] ||
  fail "libvornbridge.so is not a link to libvornbridge.so.21.1"
[ -f "$prefix/include/vornbridge/vornbridge.h" ] || fail "header not installed"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
plugin=$(pkg-config --variable=plugin vornbridge)
[ -f "$plugin" ] || fail "pkg-config names a plug-in that is not there: $plugin"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror $(pkg-config --cflags vornbridge) -o "$dir/host" "$example" -ldl
"$dir/host" "$plugin" "$dir/store" >"$dir/out"
diff -u "$expected" "$dir/out" || fail "the installed plug-in answers differently"
"$prefix/bin/vorn-cas" --cas="$dir/store" validate >/dev/null || fail "vorn-cas validate"
