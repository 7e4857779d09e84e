#!/bin/sh
# Installs the build into a scratch prefix and builds users' programs against
# that installed tree only.
#
#   consumer.sh install CMAKE BUILD_DIR PREFIX
#   consumer.sh tree PREFIX BUILD_DIR SOURCE_HEADER READELF CONFIG LIBDIR INCLUDEDIR PKGCONFIGDIR CMAKEDIR BINDIR
#   consumer.sh pkgconfig PREFIX PKGCONFIGDIR PKG_CONFIG CC SANITIZE SOURCE WORK
#   consumer.sh pkgconfig_cxx PREFIX PKGCONFIGDIR PKG_CONFIG CXX SANITIZE SOURCE WORK
#   consumer.sh cmake PREFIX CMAKE GENERATOR CC CXX SANITIZE SOURCE_DIR EXCHANGE_SOURCE WORK
#   consumer.sh examples PREFIX PKGCONFIGDIR PKG_CONFIG CC SANITIZE EXAMPLES_DIR WORK PYTHON CXX
#
# KEZ_VERSION in the environment is the version the tree must carry.
# KEZ_PC_SYSROOT, where set, is the root a packaged tree was unpacked into:
# its .pc files name the prefix the packages install to (/usr), and
# pkg-config finds them under that root (PKG_CONFIG_SYSROOT_DIR).
# KEZ_TARGET_RUN, where set, is the emulator that runs the built programs
# (the cross builds' qemu-user).
#
# SANITIZE is the build's sanitizer list (may be empty): the users' programs
# are built with it too, since an instrumented library needs an instrumented
# program to load it.
set -eu
# The programs must find the installed library through their own run path,
# whatever library path the caller's shell sets.
unset LD_LIBRARY_PATH

fail() { echo "FAIL: $*" >&2; exit 1; }

# The libraries that PROGRAM loads, as ldd lists them; a program of another
# machine is asked through its emulator, whose loader lists them the same way.
loaded() {
  if [ -n "${KEZ_TARGET_RUN:-}" ]; then
    # shellcheck disable=SC2086
    LD_TRACE_LOADED_OBJECTS=1 $KEZ_TARGET_RUN "$1"
  else
    ldd "$1"
  fi
}

sanitize_flags() {
  [ -n "$1" ] && echo "-fsanitize=$1 -fno-omit-frame-pointer -fno-sanitize-recover=all"
  return 0
}

cmd=$1; shift
case $cmd in
install)
  cmake=$1 build=$2 prefix=$3
  rm -rf "$prefix"
  "$cmake" --install "$build" --prefix "$prefix"
  ;;

tree)
  prefix=$1 build=$2 header=$3 readelf=$4 config=$5
  libdir=$6 includedir=$7 pkgconfigdir=$8 cmakedir=$9 bindir=${10}
  [ -n "$config" ] || config=noconfig
  # The C++ layer: every header under include/kez/ of the source tree (the
  # wire facts in kez/wire/).
  cxx_headers=$(cd "$(dirname "$header")" && for h in kez/*.hpp kez/wire/*.hpp; do echo "$includedir/$h"; done)
  expected=$(printf '%s\n' \
    "$libdir/libkez.so" "$libdir/libkez.so.1" "$libdir/libkez.so.$KEZ_VERSION" \
    "$includedir/kez.h" "$includedir/kez.hpp" $cxx_headers "$pkgconfigdir/kez.pc" \
    "$libdir/libkez++.so" "$libdir/libkez++.so.1" "$libdir/libkez++.so.$KEZ_VERSION" "$pkgconfigdir/kez++.pc" \
  "$cmakedir/kezConfig.cmake" "$cmakedir/kezConfigVersion.cmake" \
    "$cmakedir/kezTargets.cmake" "$cmakedir/kezTargets-$config.cmake" \
    ${KEZ_HOST_FILES:-} | sort)
  # Beside those, KEZ_HOST_FILES: the kez tool, the files a host needs and
  # the manual pages.
  actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
  if [ "$actual" != "$expected" ]; then
    printf '%s\n' "$expected" >"$prefix.expected"
    printf '%s\n' "$actual" >"$prefix.installed"
    echo "installed tree differs from what is expected:" >&2
    diff "$prefix.expected" "$prefix.installed" >&2 || true
    exit 1
  fi
  [ "$(readlink "$prefix/$libdir/libkez.so")" = libkez.so.1 ] || fail "libkez.so does not link to libkez.so.1"
  [ "$(readlink "$prefix/$libdir/libkez.so.1")" = libkez.so.$KEZ_VERSION ] || fail "libkez.so.1 does not link to libkez.so.$KEZ_VERSION"
  if [ ! -f "$prefix/$libdir/libkez.so.$KEZ_VERSION" ] || [ -L "$prefix/$libdir/libkez.so.$KEZ_VERSION" ]; then
    fail "libkez.so.$KEZ_VERSION is no plain file"
  fi
  cmp "$header" "$prefix/$includedir/kez.h" || fail "installed kez.h differs from the source header"
  for h in kez.hpp $(cd "$(dirname "$header")" && echo kez/*.hpp kez/wire/*.hpp); do
    cmp "$(dirname "$header")/$h" "$prefix/$includedir/$h" || fail "installed $h differs from the source header"
  done
  [ "$(readlink "$prefix/$libdir/libkez++.so")" = libkez++.so.1 ] || fail "libkez++.so does not link to libkez++.so.1"
  [ "$(readlink "$prefix/$libdir/libkez++.so.1")" = libkez++.so.$KEZ_VERSION ] || fail "libkez++.so.1 does not link to libkez++.so.$KEZ_VERSION"
  cxx_dynamic=$("$readelf" -d "$prefix/$libdir/libkez++.so.$KEZ_VERSION")
  echo "$cxx_dynamic" | grep -q 'Library soname: \[libkez++\.so\.1\]' || fail "installed libkez++ lacks the soname libkez++.so.1"
  echo "$cxx_dynamic" | grep -q 'Shared library: \[libkez\.so\.1\]' || fail "installed libkez++ does not link libkez.so.1"
  # The .pc files name the prefix they were installed under, nothing
  # relative to their own place.
  for pc in kez kez++; do
    grep -qx "prefix=$prefix" "$prefix/$pkgconfigdir/$pc.pc" || fail "$pc.pc: $(grep '^prefix=' "$prefix/$pkgconfigdir/$pc.pc")"
  done
  dynamic=$("$readelf" -d "$prefix/$libdir/libkez.so.$KEZ_VERSION")
  echo "$dynamic" | grep -q 'Library soname: \[libkez\.so\.1\]' || fail "installed library lacks the soname libkez.so.1"
  if echo "$dynamic" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "installed library still searches the build tree: $(echo "$dynamic" | grep -E 'R(UN)?PATH')"
  fi
  # An installed kez tool that links the library finds the one of its tree.
  tool="$prefix/$bindir/kez"
  if [ -e "$tool" ] && "$readelf" -d "$tool" | grep -q 'Shared library: \[libkez\.so\.1\]'; then
    resolved=$(loaded "$tool" | awk '$1 == "libkez.so.1" { print ($3 == "not" ? "(not found)" : $3) }')
    if [ -z "$resolved" ] || [ "$(realpath "$resolved")" != "$(realpath "$prefix/$libdir/libkez.so.1")" ]; then
      fail "installed kez tool loads libkez.so.1 from '$resolved', not from its tree"
    fi
    echo "installed kez tool loads $resolved"
  fi
  echo "installed tree holds:"
  (cd "$prefix" && find . ! -type d | sed 's|^\./|  |' | sort)
  ;;

pkgconfig)
  prefix=$1 pkgconfigdir=$2 pkgconfig=$3 cc=$4 sanitize=$5 source=$6 work=$7
  rm -rf "$work"; mkdir -p "$work"
  export PKG_CONFIG_PATH="$prefix/$pkgconfigdir"
  [ -z "${KEZ_PC_SYSROOT:-}" ] || export PKG_CONFIG_SYSROOT_DIR="$KEZ_PC_SYSROOT"
  # Only the prefix's kez.pc may answer, never one of the system's.
  found=$("$pkgconfig" --path kez) || fail "pkg-config does not find kez"
  [ "$found" = "$prefix/$pkgconfigdir/kez.pc" ] || fail "pkg-config finds $found"
  version=$("$pkgconfig" --modversion kez)
  [ "$version" = "$KEZ_VERSION" ] || fail "kez.pc version is $version"
  flags=$("$pkgconfig" --cflags --libs kez)
  libdir=$prefix/${pkgconfigdir%/pkgconfig}
  echo "pkg-config --cflags --libs kez: $flags"
  echo " $flags " | grep -q -- " -I$prefix/include " || fail "kez.pc does not give -I$prefix/include: $flags"
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $(sanitize_flags "$sanitize") \
    "$source" $flags -Wl,-rpath,"$libdir" -o "$work/exchange"
  # shellcheck disable=SC2086
  ${KEZ_TARGET_RUN:-} "$work/exchange" "$prefix"
  ;;

pkgconfig_cxx)
  # The C++ layer through kez++.pc: libkez++ over libkez, C++20 and threads.
  prefix=$1 pkgconfigdir=$2 pkgconfig=$3 cxx=$4 sanitize=$5 source=$6 work=$7
  rm -rf "$work"; mkdir -p "$work"
  export PKG_CONFIG_PATH="$prefix/$pkgconfigdir"
  [ -z "${KEZ_PC_SYSROOT:-}" ] || export PKG_CONFIG_SYSROOT_DIR="$KEZ_PC_SYSROOT"
  found=$("$pkgconfig" --path kez++) || fail "pkg-config does not find kez++"
  [ "$found" = "$prefix/$pkgconfigdir/kez++.pc" ] || fail "pkg-config finds $found"
  flags=$("$pkgconfig" --cflags --libs kez++)
  echo "pkg-config --cflags --libs kez++: $flags"
  case " $flags " in
  *" -pthread "*) ;;
  *) fail "kez++.pc gives no -pthread: $flags" ;;
  esac
  case "$flags" in
  *pkgconfig/..*) fail "kez++.pc names directories through its own place: $flags" ;;
  esac
  echo " $flags " | grep -q -- " -I$prefix/include " || fail "kez++.pc does not give -I$prefix/include: $flags"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror $(sanitize_flags "$sanitize") \
    "$source" $flags -Wl,-rpath,"$prefix/${pkgconfigdir%/pkgconfig}" -o "$work/cxx_layer"
  loaded "$work/cxx_layer" | grep -q "libkez++.so.1 => $prefix/" || fail "cxx_layer does not load the tree's libkez++: $(loaded "$work/cxx_layer")"
  # shellcheck disable=SC2086
  ${KEZ_TARGET_RUN:-} "$work/cxx_layer"
  ;;

cmake)
  prefix=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 sanitize=$6 source_dir=$7 exchange=$8 work=$9
  rm -rf "$work"
  flags=$(sanitize_flags "$sanitize")
  # A fresh build tree, so that no cached kez_DIR from an earlier run answers;
  # no package registry, so that only the prefix can.
  "$cmake" -S "$source_dir" -B "$work" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DKEZ_PREFIX="$prefix" -DKEZ_EXCHANGE_SOURCE="$exchange" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
  "$cmake" --build "$work"
  # CMake's build-tree RPATH points at the installed library's directory.
  # shellcheck disable=SC2086
  ${KEZ_TARGET_RUN:-} "$work/exchange" "$prefix"
  # shellcheck disable=SC2086
  ${KEZ_TARGET_RUN:-} "$work/cxx_header"
  # shellcheck disable=SC2086
  ${KEZ_TARGET_RUN:-} "$work/cxx_layer"
  ;;

examples)
  # The README's client and service, built against the installed tree, talk
  # over the type 1 local socket and over TCP; the service also outlives a
  # client that connects and goes away without a word.
  prefix=$1 pkgconfigdir=$2 pkgconfig=$3 cc=$4 sanitize=$5 examples=$6 work=$7 python=$8 cxx=$9
  rm -rf "$work"; mkdir -p "$work"
  # The log queue as large as this system allows, made by the installed
  # collector (kez log --once makes none), so that the programs' records have
  # somewhere to go: the collector runs until the queue stands.
  # shellcheck disable=SC2086
  ${KEZ_TARGET_RUN:-} "$prefix/bin/kez" log --output /dev/null 2>/dev/null &
  collector=$!
  tries=0
  # shellcheck disable=SC2086
  until ${KEZ_TARGET_RUN:-} "$prefix/bin/kez" log --once --force >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || fail "the installed collector made no log queue within 10 s"
    sleep 0.05
  done
  # SIGTERM: a job started with & in a script has SIGINT ignored until the
  # collector sets its handler.
  kill -TERM "$collector"
  wait "$collector" || fail "the installed collector did not end cleanly"
  export PKG_CONFIG_PATH="$prefix/$pkgconfigdir"
  flags=$("$pkgconfig" --cflags --libs kez)
  libdir=$("$pkgconfig" --variable=libdir kez)
  for program in client service; do
    # shellcheck disable=SC2046,SC2086
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $(sanitize_flags "$sanitize") \
      "$examples/$program.c" $flags -Wl,-rpath,"$libdir" -o "$work/$program"
  done
  cxx_flags=$("$pkgconfig" --cflags --libs kez++)
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror $(sanitize_flags "$sanitize") \
    "$examples/server.cpp" $cxx_flags -Wl,-rpath,"$libdir" -o "$work/server-cxx"
  kez="$prefix/bin/kez"
  run=${KEZ_TARGET_RUN:-}
  listening() {  # listening FILE PID: waits for the first line of a listener
    tries=0
    until grep -qiE '^listening (at|on)' "$1"; do
      tries=$((tries + 1))
      [ $tries -lt 200 ] || { kill "$2"; cat "$1" >&2; fail "no listener at $1"; }
      sleep 0.05
    done
  }
  # exchange NAME [PORT]: the example service meets a silent client, the
  # example client and kez send; then the example client meets kez listen.
  exchange() {
    name=$1 port=${2:-}
    tcp=""; [ -z "$port" ] || tcp="--tcp $port"
    out="$work/service-$name.out"
    # shellcheck disable=SC2086
    $run "$work/service" $tcp --count 3 >"$out" 2>&1 &
    service=$!
    listening "$out" $service
    "$python" - "$port" <<'PEER' || fail "$name: silent client"
import socket, sys
if sys.argv[1]:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
else:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/var/run/kezs_client_listener_id")
s.close()
PEER
    # shellcheck disable=SC2086
    $run "$work/client" $port >"$work/client-$name.out" 2>&1 || { cat "$work/client-$name.out" "$out" >&2; fail "$name: client failed"; }
    # shellcheck disable=SC2086
    $run "$kez" send 1 000000070000000400000009 $tcp >"$work/send-$name.out" 2>&1 || { cat "$work/send-$name.out" >&2; fail "$name: kez send failed"; }
    wait $service || { cat "$out" >&2; fail "$name: service failed"; }
    cat "$work/client-$name.out" "$work/send-$name.out" "$out"
    for want in 'tag 257: 1' 'tag 258: 2'; do
      grep -qx "$want" "$work/client-$name.out" || fail "$name: client lacks '$want'"
    done
    for want in 'client done: KEZ_ERROR_IPC_CLOSED' 'request of 25 bytes:' '  tag 1: 42' \
                '  tag 2: 5 bytes' 'reply: KEZ_SUCCESS' '  tag 7: 9'; do
      grep -qx "$want" "$out" || fail "$name: service lacks '$want'"
    done
    grep -q 'tag 0x00000102  length 4     number 1 ' "$work/send-$name.out" || fail "$name: kez send got no reply"
    [ ! -e /var/run/kezs_client_listener_id ] || fail "$name: service left its socket behind"

    out="$work/listen-$name.out"
    # shellcheck disable=SC2086
    $run "$kez" listen 1 $tcp --count 1 --reply 000001010000000400000001 >"$out" 2>&1 &
    listener=$!
    listening "$out" $listener
    # shellcheck disable=SC2086
    $run "$work/client" $port >"$work/client-$name.out" 2>&1 || { cat "$work/client-$name.out" "$out" >&2; fail "$name: client against kez listen failed"; }
    wait $listener || { cat "$out" >&2; fail "$name: kez listen failed"; }
    grep -qx 'tag 257: 1' "$work/client-$name.out" || fail "$name: client lacks kez listen's reply"
    grep -q '|hello|' "$out" || fail "$name: kez listen did not print the request"
  }
  exchange local
  exchange tcp 7000

  # The C++ service (examples/server.cpp): two clients at once, started by
  # hand and then by its socket, as its unit pair in dist/ starts it.
  cxx_service() {  # cxx_service NAME COMMAND...: runs a service for two clients
    name=$1; shift
    out="$work/server-$name.out"
    "$@" >"$out" 2>&1 &
    service=$!
    listening "$out" $service
    $run "$kez" send 1 000000070000000400000009 --timeout 5000 >"$work/send-$name.out" 2>&1 &
    send=$!
    $run "$work/client" >"$work/client-$name.out" 2>&1 || { cat "$work/client-$name.out" "$out" >&2; fail "$name: client failed"; }
    wait $send || { cat "$work/send-$name.out" >&2; fail "$name: kez send failed"; }
    wait $service || { cat "$out" >&2; fail "$name: the C++ service failed"; }
    cat "$out"
    grep -qx 'tag 258: 2' "$work/client-$name.out" || fail "$name: client lacks the reply"
    for want in 'request of 25 bytes from uid 0 gid 0 pid' 'client done: the peer closed'; do
      grep -q "^$want" "$out" || fail "$name: the C++ service lacks '$want'"
    done
  }
  # shellcheck disable=SC2086
  cxx_service threads $run "$work/server-cxx" --count 2
  [ ! -e /var/run/kezs_client_listener_id ] || fail "the C++ service left its socket behind"
  socket=$(sed -n 's/^ListenStream=//p' "$examples/../dist/kez-example-server.socket")
  # shellcheck disable=SC2086
  cxx_service activated systemd-socket-activate -l "$socket" $run "$work/server-cxx" --count 2
  grep -qx 'listening at the socket handed in' "$work/server-activated.out" || fail "not activated"

  # Over TCP on 127.0.0.1 (--tcp): its loopback rule admits a client of this
  # machine, which the default admission, local peers only, would refuse.
  out="$work/server-tcp.out"
  # shellcheck disable=SC2086
  $run "$work/server-cxx" --tcp 7005 --count 1 >"$out" 2>&1 &
  service=$!
  listening "$out" $service
  # shellcheck disable=SC2086
  $run "$work/client" 7005 >"$work/client-tcp-cxx.out" 2>&1 || { cat "$work/client-tcp-cxx.out" "$out" >&2; fail "tcp: client of the C++ service failed"; }
  wait $service || { cat "$out" >&2; fail "tcp: the C++ service failed"; }
  grep -qx 'tag 258: 2' "$work/client-tcp-cxx.out" || fail "tcp: the client lacks the C++ service's reply"
  grep -q '^request of 25 bytes from TCP 127.0.0.1:' "$out" || { cat "$out" >&2; fail "tcp: the C++ service did not name its TCP peer"; }

  # The unit pair, verified with the service's ExecStart at the example.
  mkdir -p "$work/units"
  cp "$examples/../dist/kez-example-server.socket" "$work/units/"
  sed "s|^ExecStart=.*|ExecStart=$work/server-cxx|" "$examples/../dist/kez-example-server.service" \
    >"$work/units/kez-example-server.service"
  [ -e "$prefix/share/man/man1/kez.1" ] || sed -i '/^Documentation=/d' "$work/units"/*
  verified=$(cd "$work/units" && MANPATH="$prefix/share/man" systemd-analyze verify \
    kez-example-server.socket kez-example-server.service 2>&1) || fail "systemd-analyze verify: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify warns: $verified"
  ;;

*)
  fail "unknown command $cmd"
  ;;
esac
