#!/bin/sh
# Runs kez-tools' maintainer scripts as dpkg would on install, removal and
# purge, with stand-ins for systemctl, systemd-sysctl, sysctl and Debian's
# systemd helpers that record what they are asked, once with systemd running
# (/run/systemd/system present) and once without. Inside tests/ns-run: /run
# is a private tmpfs there.
#
#   tests/package/maintainer.sh KEZ_TOOLS_DEB
set -eu
deb=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "${KEZ_TEST_ISOLATED:-}" = 1 ] || fail "run inside tests/ns-run"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/root"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "kez-tools has no executable $script"
done

# What the scripts name is what the package holds.
conf=$(sed -n 's/^conf=//p' "$work/control/postinst")
[ -f "$work/root$conf" ] || fail "postinst applies $conf, which the package does not hold"
unit=$(grep -o "'[a-z-]*\.service'" "$work/control/postinst" | head -n 1 | tr -d "'")
[ -f "$work/root/lib/systemd/system/$unit" ] || [ -f "$work/root/usr/lib/systemd/system/$unit" ] ||
  fail "the scripts name $unit, which is not where systemd and deb-systemd-helper look"

mkdir "$work/bin"
for tool in systemctl systemd-sysctl sysctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done

# run SYSTEMD(yes|no) SCRIPT ARGS...: the calls that one script made.
run() {
  rm -f "$work/calls"
  if [ "$1" = yes ]; then mkdir -p /run/systemd/system; else rm -rf /run/systemd/system; fi
  shift
  PATH="$work/bin:$PATH" "$work/control/$@" >/dev/null || fail "$* exited $?"
  cat "$work/calls" 2>/dev/null | tr '\n' ';'
}
expect() {
  [ "$2" = "$3" ] || fail "$1: made [$2], expected [$3]"
}

expect "install with systemd" "$(run yes postinst configure)" \
  "systemd-sysctl $conf;deb-systemd-helper unmask $unit;deb-systemd-helper --quiet was-enabled $unit;\
deb-systemd-helper enable $unit;systemctl --system daemon-reload;deb-systemd-invoke start $unit;"
expect "upgrade with systemd" "$(run yes postinst configure 1.0.0)" \
  "systemd-sysctl $conf;deb-systemd-helper unmask $unit;deb-systemd-helper --quiet was-enabled $unit;\
deb-systemd-helper enable $unit;systemctl --system daemon-reload;deb-systemd-invoke restart $unit;"
expect "install without systemd" "$(run no postinst configure)" \
  "systemd-sysctl $conf;deb-systemd-helper unmask $unit;deb-systemd-helper --quiet was-enabled $unit;\
deb-systemd-helper enable $unit;"
expect "removal with systemd" "$(run yes prerm remove)" "deb-systemd-invoke stop $unit;"
expect "removal without systemd" "$(run no prerm remove)" ""
expect "upgrade's prerm" "$(run yes prerm upgrade 1.0.0)" ""
expect "after removal" "$(run yes postrm remove)" \
  "systemctl --system daemon-reload;deb-systemd-helper mask $unit;"
expect "purge without systemd" "$(run no postrm purge)" \
  "deb-systemd-helper purge $unit;deb-systemd-helper unmask $unit;"

# A minimal system: neither systemd-sysctl nor sysctl (no systemd, no
# procps). The drop-in is written through /proc/sys, here the private IPC
# namespace's; where /proc/sys is read-only the install goes on and says how
# to mend it. Each in a mount namespace of its own, where a tmpfs hides
# systemd's programs and only the systemd helpers' stand-ins are on PATH.
mkdir "$work/bin-minimal"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  cp "$work/bin/$tool" "$work/bin-minimal/$tool"
done
max=$(sed -n 's/^fs\.mqueue\.msg_max = //p' "$work/root$conf")
[ -n "$max" ] || fail "no fs.mqueue.msg_max in $conf"
# minimal READONLY(yes|no): the postinst's standard error; msg_max after it
# in $work/msg_max.
minimal() {
  rm -rf /run/systemd/system
  unshare --mount -- sh -ec '
    work=$1 readonly=$2 root=$3 conf=$4
    for dir in /usr/lib/systemd /lib/systemd; do
      [ -d "$dir" ] && [ ! -L "$dir" ] && mount -t tmpfs -o mode=0755 none "$dir"
    done
    # The drop-in where the postinst reads it.
    mkdir -p "$(dirname "$conf")"
    mount -t tmpfs -o mode=0755 none "$(dirname "$conf")"
    cp "$root$conf" "$conf"
    echo 10 >/proc/sys/fs/mqueue/msg_max
    if [ "$readonly" = yes ]; then
      mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys
    fi
    PATH="$work/bin-minimal:/usr/bin:/bin" "$work/control/postinst" configure \
      >/dev/null 2>"$work/stderr" || { echo "postinst exited $?" >"$work/stderr"; }
    cat /proc/sys/fs/mqueue/msg_max >"$work/msg_max"
  ' minimal "$work" "$1" "$work/root" "$conf"
  cat "$work/stderr"
}
err=$(minimal no)
[ "$(cat "$work/msg_max")" = "$max" ] ||
  fail "without sysctl: fs.mqueue.msg_max is $(cat "$work/msg_max"), not $max, after the postinst"
[ -z "$err" ] || fail "without sysctl, the postinst said: $err"
err=$(minimal yes)
[ "$(cat "$work/msg_max")" = 10 ] || fail "a read-only /proc/sys was written"
case $err in
*"$conf could not be applied"*"echo $max > /proc/sys/fs/mqueue/msg_max"*) ;;
*) fail "with a read-only /proc/sys, the postinst said: $err" ;;
esac
echo "without sysctl: the drop-in written through /proc/sys; where that is read-only: $err"

echo "kez-tools' maintainer scripts: the drop-in applied, $unit enabled, started and stopped as expected"
