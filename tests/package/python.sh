#!/bin/sh
# The Python examples, run from an unpacked python3-kez and libkez1 alone:
# the package imports with no library path set, loads the library of its own
# root, and the client exchanges with the service there.
#
#   tests/package/python.sh ROOT EXAMPLES_DIR WORK
set -eu
root=$1 examples=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH
export PYTHONPATH="$root/usr/lib/python3/dist-packages"
python=/usr/bin/python3
mkdir -p "$work"

loaded=$("$python" -c 'import kez, os; print(os.path.realpath(kez._lib.lib._name))')
case $loaded in "$root"/usr/lib/*/libkez.so.1*) ;; *) fail "the packaged kez loads $loaded" ;; esac

"$python" "$examples/service.py" --count 1 >"$work/service.out" 2>&1 &
service=$!
tries=0
until grep -q '^listening at' "$work/service.out"; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || { kill $service; cat "$work/service.out" >&2; fail "the Python service did not listen"; }
  sleep 0.05
done
"$python" "$examples/client.py" >"$work/client.out" 2>&1 || { cat "$work/client.out" >&2; fail "client.py failed"; }
wait $service || { cat "$work/service.out" >&2; fail "service.py failed"; }
[ "$(cat "$work/client.out")" = "$(printf 'tag 257: 1\ntag 258: 2')" ] ||
  { cat "$work/client.out" >&2; fail "client.py printed something else"; }
grep -qx '  tag 2: 5 bytes' "$work/service.out" || fail "service.py did not print the request"
echo "python3-kez: examples/client.py and service.py exchange, kez loads $loaded"
