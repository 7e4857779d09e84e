#!/bin/sh
# A newcomer on a fresh machine: a minimal Debian (mmdebstrap's minbase with
# git, make and sudo added, nothing else) where an ordinary user with sudo
# and root each clone this tree and run the README's first commands as
# written: root's first command (make demo) first, installing its packages
# itself; then the user's, installing the rest through sudo; then root's
# others. Each installs what it needs itself (scripts/install-deps).
#
#   tests/fresh/debian.sh SOURCE_DIR WORK_DIR
#
# WORK_DIR keeps, between runs, the minimal root as mmdebstrap made it (a
# tarball) and the packages the runs downloaded; each run unpacks the root
# afresh, so every run starts from the same bare machine. The root is
# entered by pivot_root in private mount, process-id, IPC and UTS namespaces
# (the host's network, for Debian's registry), not by chroot, inside which
# the kernel refuses user namespaces, and without no-new-privileges, which
# would stop sudo. The tree cloned is this one's HEAD with its uncommitted
# changes to tracked files (git stash create).
#
# Settings (the environment):
#   KEZ_FRESH_SUITE    the Debian release (bookworm)
#   KEZ_FRESH_MIRROR   Debian's registry (http://deb.debian.org/debian)
#   KEZ_FRESH_USER     what the ordinary user runs after the clone (the
#                      README's first sh block, `make test` left out)
#   KEZ_FRESH_ROOT     what root runs after its clone (the same)
#   KEZ_FRESH_JOBS     JOBS for the make commands inside (4)
#   KEZ_FRESH_BUDGET   seconds for everything inside the root (3600)
#
# Skips (exit 0, saying why) where it cannot run: not root (entering a root
# so that sudo works there needs it), no namespaces to enter it in, or
# Debian's registry out of reach.
set -eu
source=$(realpath "$1")
work=$(realpath -m "$2")
suite=${KEZ_FRESH_SUITE:-bookworm}
mirror=${KEZ_FRESH_MIRROR:-http://deb.debian.org/debian}
jobs=${KEZ_FRESH_JOBS:-4}
budget=${KEZ_FRESH_BUDGET:-3600}
# The wait for the registry's first answer, and for making the base root.
PROBE_SECONDS=20
BASE_SECONDS=900
skip() { echo "SKIPPED: the fresh-Debian check: $*"; exit 0; }
fail() { echo "FAIL: $*" >&2; exit 1; }
now() { date +%s; }
took() { echo "$(( $(now) - $1 ))s"; }

[ "$(id -u)" = 0 ] ||
  skip "needs root, to enter a Debian root by pivot_root where sudo works (run it as root or through sudo)"
for tool in mmdebstrap unshare git python3; do
  command -v "$tool" >/dev/null || fail "no $tool here: scripts/install-deps installs it"
done
unshare --mount --pid --ipc --uts --fork true 2>/dev/null ||
  skip "no private mount, process-id, IPC and UTS namespaces here (a container without CAP_SYS_ADMIN?)"
# Every run needs the registry (the root's packages come from it).
why=$(python3 - "$mirror/dists/$suite/Release" "$PROBE_SECONDS" 2>&1 <<'PY'
import sys, urllib.request
try:
    urllib.request.urlopen(sys.argv[1], timeout=float(sys.argv[2])).read(1)
except Exception as e:
    sys.exit(str(e))
PY
) || skip "Debian's registry $mirror cannot be reached (no $suite Release within ${PROBE_SECONDS} s: $why)"

mkdir -p "$work/archives/partial"
base=$work/$suite-minbase.tar
if [ ! -s "$base" ]; then
  began=$(now)
  echo "making the minimal root $base with mmdebstrap"
  timeout "$BASE_SECONDS" mmdebstrap --quiet --format=tar --variant=minbase --include=git,make,sudo \
    "$suite" "$base.new" "$mirror" || fail "mmdebstrap could not make the root"
  mv "$base.new" "$base"
  echo "made the minimal root in $(took "$began")"
fi

root=$work/root
rm -rf "$root"
mkdir -p "$root"
tar --numeric-owner -xpf "$base" -C "$root"
cat /etc/resolv.conf >"$root/etc/resolv.conf"
printf '127.0.0.1 localhost\n127.0.1.1 fresh-debian\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

# The tree to clone: HEAD and what differs from it in tracked files.
rev=$(git -C "$source" stash create 2>/dev/null || true)
[ -n "$rev" ] || rev=$(git -C "$source" rev-parse HEAD)
git init -q --bare "$root/srv/kez.git"
git -C "$source" push -q "$root/srv/kez.git" "$rev:refs/heads/main"
git -C "$root/srv/kez.git" symbolic-ref HEAD refs/heads/main
chmod -R a+rX "$root/srv/kez.git"

# The README's first commands: its first sh block, `make test` left out (the
# suite's other stages run it on this host already; here it would only take
# the same time again).
readme_commands=$(awk '/^```sh$/ { on = 1; next } on && /^```$/ { exit } on' "$source/README.md" |
  sed 's/[[:space:]]*#.*$//' | grep -v '^make test$' | grep -v '^$')
user_commands=${KEZ_FRESH_USER:-$readme_commands}
root_commands=${KEZ_FRESH_ROOT:-$readme_commands}
[ -n "$user_commands" ] || fail "the README shows no first commands"

printf '%s\n' "$user_commands" >"$root/srv/user-commands"
printf '%s\n' "$root_commands" >"$root/srv/root-commands"
cp "$source/tests/fresh/inside.sh" "$root/srv/inside.sh"

began=$(now)
echo "entering the fresh root by pivot_root (budget ${budget} s)"
status=0
timeout --kill-after=30 "$budget" unshare --mount --pid --ipc --uts --fork --kill-child -- sh -ec '
  root=$1 archives=$2
  mount --make-rprivate /
  mount --bind "$root" "$root"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  cd "$root"
  mkdir -p .old
  pivot_root . .old
  cd /
  mount -t proc proc /proc
  mount --rbind /.old/dev /dev
  mount -t tmpfs -o mode=1777 shm /dev/shm
  mkdir -p /dev/mqueue && mount -t mqueue mqueue /dev/mqueue
  mount --rbind /.old/sys /sys
  mount -t tmpfs -o mode=1777 tmp /tmp
  mount -t tmpfs -o mode=0755 run /run
  umount -l /.old
  rmdir /.old
  hostname fresh-debian
  exec /bin/sh /srv/inside.sh "$3"
' fresh "$root" "$work/archives" "$jobs" || status=$?
echo "the fresh root: status $status in $(took "$began")"
[ "$status" = 0 ] || fail "a README command failed in the fresh root (status $status)"
echo "PASSED: a fresh $suite: root and the ordinary user ran: $(printf '%s' "$readme_commands" | tr '\n' ';')"
