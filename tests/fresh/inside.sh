#!/bin/sh
# Inside the fresh root (tests/fresh/debian.sh copies it to /srv/inside.sh):
# makes an ordinary user with sudo; then root and that user each clone
# /srv/kez.git into their home and run the commands of /srv/root-commands and
# /srv/user-commands, one a line, in a clean environment, each timed. Root's
# first command runs before the user's commands and the rest after them, so
# that each installs from a bare machine in turn: root its first command's
# packages itself, the user the rest through sudo.
#
#   sh /srv/inside.sh JOBS
set -eu
jobs=$1

# steps WHO HOME FILE: WHO's clone (the first time), then each command of
# FILE.
steps() {
  who=$1 home=$2 file=$3
  # git reads only a repository of the user's own (safe.directory): the
  # one to clone is handed to each in turn.
  chown -R "$who:" /srv/kez.git
  { [ -d "$home/kez" ] || echo "git clone -q /srv/kez.git kez"; echo "cd kez"; cat "$file"; } >"/tmp/$who.steps"
  chmod a+r "/tmp/$who.steps"
  env -i HOME="$home" USER="$who" LOGNAME="$who" SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin JOBS="$jobs" \
    runuser -u "$who" -- sh -c '
      cd "$HOME"
      while IFS= read -r command <&3; do
        [ -n "$command" ] || continue
        began=$(date +%s)
        echo "==== $USER \$ $command"
        eval "$command" </dev/null ||
          { echo "==== $USER: FAILED in $(($(date +%s) - began))s: $command"; exit 1; }
        echo "==== $USER: $command: done in $(($(date +%s) - began))s"
      done 3<"$0"' "/tmp/$who.steps"
}

useradd --create-home --shell /bin/bash --groups sudo newcomer
printf 'newcomer ALL=(ALL:ALL) NOPASSWD: ALL\n' >/etc/sudoers.d/newcomer
chmod 0440 /etc/sudoers.d/newcomer
echo "the ordinary user: $(id newcomer); subordinate ids: $(grep '^newcomer:' /etc/subuid 2>/dev/null || echo none)"
head -n 1 /srv/root-commands >/tmp/root-first
tail -n +2 /srv/root-commands >/tmp/root-rest
steps root /root /tmp/root-first
steps newcomer /home/newcomer /srv/user-commands
steps root /root /tmp/root-rest
