#!/usr/bin/env bash
# usage: tests/asking_for_packages.sh SOURCE_DIR
# What a user without the right to install sees from `make test`: one
# apt-get line naming every missing package that any of its steps needs,
# status non-zero, nothing built, and no password prompt from a sudo that
# wants one. Run as nobody, on a copy of the Makefile and scripts/install-deps
# in a folder of TMPDIR, which nobody can read wherever the clone is.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: tests/asking_for_packages.sh SOURCE_DIR" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root, to run as nobody"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/asking-for-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/copy/scripts" "$work/bin"
cp "$source_dir/Makefile" "$work/copy/"
cp "$source_dir/scripts/install-deps" "$work/copy/scripts/"
# A sudo that wants a password: -n makes it fail rather than ask.
cat >"$work/bin/sudo" <<'SUDO'
#!/bin/sh
for word; do [ "$word" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }; done
echo "[sudo] password for nobody: " >/dev/tty 2>/dev/null || echo "[sudo] password for nobody: " >&2
exit 1
SUDO
chmod -R a+rX "$work"
chmod 755 "$work/bin/sudo"

status=0
for sudo in without with_a_password; do
  path=/usr/sbin:/usr/bin:/sbin:/bin
  [ $sudo = without ] || path=$work/bin:$path
  said=$(cd "$work/copy" && setsid setpriv --reuid=65534 --regid=65534 --clear-groups -- env -i PATH="$path" HOME=/nonexistent \
           make -s test HOST_PACKAGES="no-such-host-package make" DEVICE_PACKAGES=no-such-device-package \
           BOARD_PACKAGES=no-such-board-package BUILD="$work/build" </dev/null 2>&1) && ran=0 || ran=$?
  lines=$(grep -c 'apt-get install' <<<"$said" || true)
  if [ "$ran" -eq 0 ] || [ "$lines" -ne 1 ] ||
     ! grep -q 'apt-get update && apt-get install -y --no-install-recommends no-such-host-package no-such-device-package no-such-board-package$' <<<"$said" ||
     grep -q '\[sudo\]' <<<"$said" || [ -e "$work/build" ]; then
    echo "FAIL ($sudo sudo): status $ran, $lines apt-get lines; it said:"
    echo "$said"
    status=1
  else
    echo "$sudo sudo: one line, status $ran, nothing built"
  fi
done
exit $status
