#!/bin/sh
# Checks the Debian packages that `make package` made in BUILD_DIR: lintian
# finds no error in them, each holds what it should, and once unpacked into a
# scratch root (nothing installed on the host) they build and run users'
# programs, C and C++, through pkg-config and through the CMake package, and
# the tool;
# python3-kez with libkez1 alone runs the Python examples.
#
#   tests/package/check.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(realpath "$1") source=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
# python3-kez holds no compiled code: one package for every architecture.
deb() {
  case $1 in python3-*) echo "$build/${1}_${version}_all.deb" ;; *) echo "$build/${1}_${version}_$arch.deb" ;; esac
}
for package in libkez1 libkez++1 libkez-dev kez-tools python3-kez; do
  [ -f "$(deb $package)" ] || fail "no $(deb $package)"
  [ "$(dpkg-deb -f "$(deb $package)" Version)" = "$version" ] ||
    fail "$package: version $(dpkg-deb -f "$(deb $package)" Version)"
done

# lintian: no errors; the warnings left are printed.
report=$(lintian --fail-on error "$(deb libkez1)" "$(deb libkez++1)" "$(deb libkez-dev)" "$(deb kez-tools)" "$(deb python3-kez)" 2>&1) ||
  { echo "$report"; fail "lintian reports errors"; }
report=$(echo "$report" | grep -v '^running with root privileges' || true)
echo "lintian: ${report:-no errors, no warnings}"

# What each package must hold (more may be there: directories, docs).
holds() {
  listing=$(dpkg-deb -c "$(deb "$1")" | awk '{ print $6 }' | sed 's|^\./|/|')
  shift
  for path in "$@"; do
    echo "$listing" | grep -x "$path" >/dev/null || fail "the package lacks $path"
  done
}
lib=/usr/lib/$multiarch
holds libkez1 "$lib/libkez.so.$version" "$lib/libkez.so.1" /usr/share/doc/libkez1/copyright
holds libkez++1 "$lib/libkez++.so.$version" "$lib/libkez++.so.1" /usr/share/doc/libkez++1/copyright
# Every header under include/ goes to libkez-dev.
headers=$(cd "$source/include" && find . -type f \( -name '*.h' -o -name '*.hpp' \) | sed 's|^\./|/usr/include/|')
# shellcheck disable=SC2086
holds libkez-dev $headers "$lib/libkez.so" "$lib/libkez++.so" "$lib/pkgconfig/kez.pc" "$lib/pkgconfig/kez++.pc" \
  "$lib/cmake/kez/kezConfig.cmake" \
  /usr/share/man/man3/libkez.3.gz /usr/share/doc/libkez-dev/copyright
# The examples, with the example service's socket-activation units.
examples=$(cd "$source/examples" && ls ./*.c ./*.cpp ./*.py | sed 's|^\./|/usr/share/doc/libkez-dev/examples/|')
# shellcheck disable=SC2086
holds libkez-dev $examples /usr/share/doc/libkez-dev/examples/kez-example-server.socket \
  /usr/share/doc/libkez-dev/examples/kez-example-server.service
# The dissector where Wireshark loads Lua plugins by itself: the folder this
# machine's Wireshark names, where it is installed.
wireshark_lua=$lib/wireshark/plugins
if command -v tshark >/dev/null; then
  named=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
  [ "$named" = "$wireshark_lua" ] ||
    fail "Wireshark loads Lua plugins from '$named', the package puts the dissector in $wireshark_lua"
fi
holds kez-tools /usr/bin/kez /usr/share/man/man1/kez.1.gz /usr/share/bash-completion/completions/kez \
  /usr/lib/sysctl.d/60-kez.conf "$wireshark_lua/kez.lua" /usr/share/doc/kez-tools/copyright
dpkg-deb -c "$(deb kez-tools)" | grep '/systemd/system/kez-log.service$' >/dev/null ||
  fail "kez-tools lacks kez-log.service"
python=/usr/lib/python3/dist-packages/kez
modules=$(cd "$source/python/kez" && ls ./*.py py.typed | sed "s|^\./||; s|^|$python/|")
# shellcheck disable=SC2086
holds python3-kez $modules $python/_tree.py $python/_facts.py /usr/share/man/man3/kez-python.3.gz \
  /usr/share/doc/python3-kez/copyright
for package in libkez++1 libkez-dev kez-tools python3-kez; do
  dpkg-deb -f "$(deb $package)" Depends | grep -q "libkez1 (= $version)" ||
    fail "$package does not depend on libkez1 (= $version)"
done
for package in libkez-dev kez-tools; do
  dpkg-deb -f "$(deb $package)" Depends | grep -qF "libkez++1 (= $version)" ||
    fail "$package does not depend on libkez++1 (= $version)"
done
# The packaged .pc files name the prefix the packages install to.
for pc in kez kez++; do
  dpkg-deb --fsys-tarfile "$(deb libkez-dev)" | tar -xOf - ".$lib/pkgconfig/$pc.pc" | grep -qx 'prefix=/usr' ||
    fail "the packaged $pc.pc does not name the prefix /usr"
done

# Unpacked into a scratch root, the four packages alone build and run the
# consumer programs, and the tool runs. pkg-config finds the .pc files'
# /usr under that root.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for package in libkez1 libkez++1 libkez-dev kez-tools; do dpkg-deb -x "$(deb "$package")" "$root"; done
export KEZ_VERSION="$version" KEZ_PC_SYSROOT="$root"
consumer=$source/tests/consumer
ns_run=$source/tests/ns-run
"$ns_run" sh "$consumer/consumer.sh" pkgconfig "$root/usr" "lib/$multiarch/pkgconfig" pkg-config cc "" \
  "$consumer/exchange.c" "$root/work-pkgconfig"
"$ns_run" sh "$consumer/consumer.sh" pkgconfig_cxx "$root/usr" "lib/$multiarch/pkgconfig" pkg-config c++ "" \
  "$consumer/cmake/cxx_layer.cpp" "$root/work-pkgconfig-cxx"
"$ns_run" sh "$consumer/consumer.sh" cmake "$root/usr" cmake Ninja cc c++ "" \
  "$consumer/cmake" "$consumer/exchange.c" "$root/work-cmake"
tool_version=$(LD_LIBRARY_PATH="$root$lib" "$root/usr/bin/kez" --version)
[ "$tool_version" = "kez $version" ] || fail "the packaged kez says '$tool_version'"
ldd_out=$(LD_LIBRARY_PATH="$root$lib" ldd "$root/usr/bin/kez")
echo "$ldd_out" | grep -q "libkez.so.1 => $root$lib/libkez.so.1" || fail "the packaged kez loads: $ldd_out"
"$ns_run" sh "$source/tests/package/maintainer.sh" "$(deb kez-tools)"
# Wireshark loads the packaged dissector as a plugin, with no -X: here from
# a personal plugin folder that holds the packaged folder's files (the host's
# own global folder is not the scratch root's).
if command -v tshark >/dev/null; then
  mkdir -p "$root/home/.local/lib/wireshark"
  cp -r "$root$wireshark_lua" "$root/home/.local/lib/wireshark/plugins"
  HOME=$root/home XDG_CONFIG_HOME=$root/home/.config tshark -G protocols 2>/dev/null |
    grep -q "$(printf '\tkez$')" || fail "tshark does not load the packaged dissector as a plugin"
  echo "tshark loads the packaged dissector from its Lua plugin folder"
fi
# A newcomer's first script: python3-kez and libkez1 alone in a root of
# their own, the Python examples against each other there.
mkdir "$root/python"
for package in libkez1 python3-kez; do dpkg-deb -x "$(deb "$package")" "$root/python"; done
"$ns_run" sh "$source/tests/package/python.sh" "$root/python" "$source/examples" "$root/work-python"
echo "packages checked: libkez1, libkez++1, libkez-dev, kez-tools and python3-kez $version"
