#!/bin/sh
# Checks of what a host gets beside the library, each with the host's tools.
#
#   deploy.sh unit UNIT TOOL MANDIR SYSTEMD_ANALYZE
#   deploy.sh sysctl CONF MQ_PROBE SYSTEMD_SYSCTL
#   deploy.sh completion COMPLETION TOOL BASH
#   deploy.sh man MANDIR TOOL MAN
#   deploy.sh newcomer CMAKE SOURCE_DIR WORK CC CXX
#
# unit, sysctl and completion run inside tests/ns-run's namespaces: they mount
# over paths and change the IPC namespace's limits.
set -eu
unset LD_LIBRARY_PATH

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { [ -n "$1" ] || fail "$2 not found: install $3 (scripts/install-deps)"; }

# The commands `kez help` lists, one a line.
commands() {
  "$1" help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

# The options that `kez help COMMAND` names, one a line.
options() {
  "$1" help "$2" | grep -oE -- '(^|[][ ,|])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[][ ,|]*//' | sort -u
}

cmd=$1; shift
case $cmd in
unit)
  unit=$1 tool=$2 mandir=$3 analyze=$4
  need "$analyze" systemd-analyze systemd
  [ "${KEZ_TEST_ISOLATED:-}" = 1 ] || fail "run inside tests/ns-run"
  command=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  dir=$(dirname "$command")
  [ -d "$dir" ] || fail "the unit runs $command, and $dir does not exist here"
  if [ -e "$command" ]; then
    mount --bind "$tool" "$command"
  else
    [ ! -e "$dir/systemd-analyze" ] || fail "the unit's directory $dir holds systemd-analyze: configure another prefix"
    mount -t tmpfs -o mode=0755 kez-bin "$dir"
    cp "$tool" "$command"
  fi
  out=$(MANPATH="$mandir" "$analyze" verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  # The collector's budgets: the queue's bytes, and journald's rate for the
  # stack's records, which a flood through the queue would spend otherwise.
  for setting in LimitMSGQUEUE LogRateLimitIntervalSec LogRateLimitBurst; do
    grep -q "^$setting=" "$unit" || fail "the unit sets no $setting="
  done
  echo "systemd-analyze verify $unit: clean"
  ;;

sysctl)
  conf=$1 probe=$2 apply=$3
  need "$apply" systemd-sysctl systemd
  [ "${KEZ_TEST_ISOLATED:-}" = 1 ] || fail "run inside tests/ns-run"
  # A fresh IPC namespace has the kernel's default limit.
  echo "fs.mqueue.msg_max before: $(cat /proc/sys/fs/mqueue/msg_max)"
  # shellcheck disable=SC2086
  if ${KEZ_TARGET_RUN:-} "$probe" 2000 8; then
    fail "a queue of 2000 messages was created before the drop-in was applied"
  fi
  "$apply" "$conf" || fail "$apply $conf failed"
  max=$(cat /proc/sys/fs/mqueue/msg_max)
  echo "fs.mqueue.msg_max after: $max"
  [ "$max" -ge 2000 ] || fail "fs.mqueue.msg_max is $max after the drop-in"
  # The byte budget is per user and shared with other test runs: a moment
  # when it is spent is tried again.
  for attempt in 1 2 3 4 5; do
    # shellcheck disable=SC2086
    ${KEZ_TARGET_RUN:-} "$probe" 2000 8 && exit 0
    sleep 1
  done
  fail "no queue of 2000 messages after the drop-in"
  ;;

completion)
  completion=$1 tool=$2 bash=$3
  need "$bash" bash bash
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/bin" "$work/logs"
  ln -s "$tool" "$work/bin/kez"
  : >"$work/records.log"
  cd "$work"
  PATH="$work/bin:$PATH" "$bash" --norc --noprofile -c '
    . "$1"
    registered=$(complete -p kez) || { echo "FAIL: no completion for kez" >&2; exit 1; }
    func=${registered#*-F }
    func=${func%% *}
    # The words offered for the command line "$@", the last word being
    # completed, sorted and on one line.
    offered() {
      COMP_WORDS=("$@")
      COMP_CWORD=$(($# - 1))
      COMP_LINE="$*"
      COMP_POINT=${#COMP_LINE}
      COMPREPLY=()
      "$func" kez "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | sort | tr "\n" " " | sed "s/ $//"
    }
    passed=0 failed=0
    # exact EXPECTED WORDS...: exactly EXPECTED is offered.
    # has WORD WORDS...: WORD is among what is offered.
    exact() {
      expected=$1; shift
      got=$(offered "$@")
      if [ "$got" = "$expected" ]; then passed=$((passed + 1)); else
        echo "FAIL: [$*]: offered [$got], expected [$expected]" >&2; failed=$((failed + 1)); fi
    }
    has() {
      word=$1; shift
      got=" $(offered "$@") "
      if [[ $got == *" $word "* ]]; then passed=$((passed + 1)); else
        echo "FAIL: [$*]: offered [$got], expected it to hold $word" >&2; failed=$((failed + 1)); fi
    }
    for word in log decode demo help --version --help; do has "$word" kez ""; done
    exact "demo" kez dem
    exact "decode demo" kez help de
    exact "--level" kez log --le
    # takes COMMAND OPTION: the words that the tool itself takes as the
    # option'"'"'s value, from its refusal of one it does not (sorted, one line).
    takes() {
      kez "$1" "$2" "?" 2>&1 | sed -n "s/.*: -[-a-z]* takes \(.*\), not .*/\1/p" |
        tr -d , | tr " " "\n" | sort | tr "\n" " " | sed "s/ $//"
    }
    # values EXPECTED COMMAND OPTION: EXPECTED is what the tool takes and what
    # is offered after the option, alone, after "=" and before a prefix.
    values() {
      expected=$1
      got=$(takes "$2" "$3")
      if [ "$got" = "$expected" ]; then passed=$((passed + 1)); else
        echo "FAIL: kez $2 $3 takes [$got], expected [$expected]" >&2; failed=$((failed + 1)); fi
      exact "$expected" kez "$2" "$3" ""
      case $3 in --*)
        exact "$expected" kez "$2" "$3" "="
        exact "${expected%% *}" kez "$2" "$3" = "${expected%% *}"
      esac
    }
    values "all err hb info lib warn" log --level
    values "cat json short" log -o
    values "cat json short" log --format
    values "received sent utc" log --time
    values "json text" decode -o
    exact "warn" kez log --level w
    exact "utc" kez log --once --time u
    exact "json" kez decode --hex -o j
    exact "" kez log --pid ""
    exact "" kez log --program ""
    exact "records.log" kez log --output rec
    exact "--level" kez log --once --le
    exact "--frame" kez decode --fr
    has "records.log" kez decode ""
    exact "--hex" kez decode records.log --he
    exact "--tcp" kez demo --t
    exact "KEZC_TO_KEZS_ASYNC KEZC_TO_KEZS_SYNC" kez send KEZC
    exact "KEZS_TO_KEZD_SYNC" kez listen KEZS_TO_KEZD_S
    # The names that kez status --list and kez level --list give.
    has "KEZ_SUCCESS" kez status ""
    exact "KEZ_ERROR_IPC_CLOSED" kez status KEZ_ERROR_IPC_CL
    exact "KEZ_ERROR_IPC_CLOSED" kez status 0x602 KEZ_ERROR_IPC_CL
    has "KEZD_DBG_ALL" kez level ""
    exact "KEZD_DBG_INFO_ALL" kez level KEZD_DBG_INFO_A
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
  ' sh "$completion"
  ;;

man)
  mandir=$1 tool=$2 man=$3
  [ -z "${KEZ_MISSING:-}" ] || fail "$KEZ_MISSING"
  need "$man" man man-db
  for page in man1/kez.1 man3/libkez.3; do
    [ -f "$mandir/$page" ] || fail "$mandir/$page was not built"
    # As lintian renders a page: every warning of groff and man counts.
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
      "$man" --warnings -E UTF-8 -l -Tutf8 -Z "$mandir/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
  # man finds both pages by name in that directory.
  for name in 1:kez 3:libkez; do
    "$man" -M "$mandir" -w "${name#*:}" >/dev/null || fail "man -M $mandir does not find ${name#*:}"
  done
  # kez(1) names every command that the tool has, and every option of each.
  text=$(LC_ALL=C MANWIDTH=1000 "$man" -l "$mandir/man1/kez.1" 2>/dev/null | sed 's/.\x08//g')
  missing=""
  for command in $(commands "$tool"); do
    echo "$text" | grep -q "kez $command" || missing="$missing kez-$command"
    [ "$command" = help ] && continue
    for option in $(options "$tool" "$command"); do
      echo "$text" | grep -qe "$option" || missing="$missing $command:$option"
    done
  done
  [ -z "$missing" ] || fail "kez(1) does not describe:$missing"
  # libkez(3) names every header of the C++ layer.
  text=$(LC_ALL=C MANWIDTH=1000 "$man" -l "$mandir/man3/libkez.3" 2>/dev/null | sed 's/.\x08//g')
  for header in ${KEZ_CXX_HEADERS:-}; do
    echo "$text" | grep -qF "kez/$header" || missing="$missing kez/$header"
  done
  [ -z "$missing" ] || fail "libkez(3) does not describe:$missing"
  echo "kez(1) and libkez(3) render without warnings; kez(1) describes every command and option, libkez(3) every C++ header"
  ;;

newcomer)
  cmake=$1 source=$2 work=$3 cc=$4 cxx=$5
  rm -rf "$work"
  mkdir -p "$work"
  # On a machine without GoogleTest or Google Benchmark (CMake is told not
  # to find them), the configure says that the tests are left out.
  unset CMAKE_GENERATOR
  "$cmake" -S "$source" -B "$work/bare" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
  grep -q "GoogleTest not found: the test suite is not built" "$work/configure.log" ||
    { cat "$work/configure.log"; fail "the configure does not say that the tests are left out"; }
  [ ! -e "$work/bare/CTestTestfile.cmake" ] || fail "tests were set up without GoogleTest"

  # The README's install and link blocks as written, in a fresh shell (a
  # bare environment, CMake's default generator) in a copy of the source
  # tree, the prefix /opt/kez moved into the scratch directory.
  mkdir "$work/src"
  (cd "$source" && tar -cf - --exclude='./build*' --exclude=./.git .) | tar -xf - -C "$work/src"
  blocks=$(awk '/^## Installing and linking/ { on = 1; next } on && /^## / { exit }
    on && /^```sh$/ { code = 1; next } code && /^```$/ { code = 0; next } code' "$source/README.md" |
    sed "s|/opt/kez|$work/prefix|g")
  [ -n "$blocks" ] || fail "no sh block under the README's Installing and linking"
  (cd "$work/src" && env -i HOME="$work" PATH=/usr/local/bin:/usr/bin:/bin CC="$cc" CXX="$cxx" \
    sh -ec "$blocks") >"$work/readme.log" 2>&1 || { tail -40 "$work/readme.log"; fail "the README's block failed"; }
  version=$("$work/prefix/bin/kez" --version) || fail "the installed kez does not run"
  echo "installed: $version"
  [ -e "$work/prefix/lib/libkez.so.1" ] || fail "no libkez.so.1 in $work/prefix/lib"
  loads=$(env -i ldd "$work/src/client") || fail "the README's client was not built"
  found=$(echo "$loads" | sed -n 's/^[[:space:]]*libkez.so.1 => \([^ ]*\) .*/\1/p')
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$work/prefix/lib/libkez.so.1")" ] ||
    fail "the README's client does not find libkez.so.1 in the prefix: $loads"
  # The unit names the tool of the install's prefix, not the configure's.
  unit=$(find "$work/prefix" -name kez-log.service)
  grep -qx "ExecStart=$work/prefix/bin/kez log --journal" "$unit" ||
    fail "the installed unit runs: $(grep ExecStart "$unit")"
  rm -rf "$work"
  ;;

*)
  fail "unknown command $cmd"
  ;;
esac
