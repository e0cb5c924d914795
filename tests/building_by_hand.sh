#!/usr/bin/env bash
# usage: tests/building_by_hand.sh SOURCE_DIR WORK_DIR
# Runs docs/building.md's "By hand" lines as they stand, in a copy of the
# source's tracked files under WORK_DIR with a home of its own there: its
# apt-get line must name what the Makefile installs (and all of it must be
# installed here), the configure, build, ctest and install lines must work,
# as root or not, and the program they install must be there. The ctest line
# runs this case of the copy too, which then skips.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: tests/building_by_hand.sh SOURCE_DIR WORK_DIR" >&2
  exit 2
fi
if [ -n "${SPLASH_BUILDING_BY_HAND:-}" ]; then
  echo "inside the by-hand lines' own ctest run: nothing more to try"
  exit 77
fi
source_dir=$(cd "$1" && pwd)
work=$2
rm -rf "$work" && mkdir -p "$work"
work=$(cd "$work" && pwd)

block=$(awk '/^## By hand/ { section = 1 } /^## / && !/By hand/ { section = 0 }
             section && /^```sh/ { inside = 1; next } section && /^```/ { inside = 0 } inside' \
        "$source_dir/docs/building.md")
[ -n "$block" ] || { echo "FAIL: docs/building.md has no sh block under '## By hand'"; exit 1; }

documented=$(echo "$block" | sed -n 's/^apt-get install --no-install-recommends //p' | tr ' ' '\n' | sort)
installed=$(make -s -C "$source_dir" -pn deps 2>/dev/null | sed -n 's/^HOST_PACKAGES := //p' | tr -s ' ' '\n' | sed '/^$/d' | sort)
[ -n "$installed" ] || { echo "FAIL: the Makefile's HOST_PACKAGES could not be read"; exit 1; }
if [ "$documented" != "$installed" ]; then
  echo "FAIL: docs/building.md's apt-get line and the Makefile's HOST_PACKAGES differ:"
  diff <(echo "$documented") <(echo "$installed") || true
  exit 1
fi
for package in $documented; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" ||
    { echo "FAIL: $package is not installed here, so the lines can't be tried"; exit 1; }
done

# The clone: the tracked files as they are now.
(cd "$source_dir" && git ls-files -z | tar --null -cf - -T -) | tar -xf - -C "$work"

cd "$work"
mkdir -p "$work/home"
while IFS= read -r line; do
  case $line in
    "" | "apt-get install"*) continue ;;
  esac
  echo "+ $line"
  HOME=$work/home SPLASH_BUILDING_BY_HAND=1 bash -c "set -euo pipefail; $line" >>"$work/log" 2>&1 ||
    { tail -40 "$work/log"; echo "FAIL: '$line' failed; the whole log is $work/log"; exit 1; }
done <<<"$block"
if [ ! -x "$work/home/.local/bin/splash" ] || [ ! -f "$work/home/.local/share/man/man1/splash.1" ]; then
  echo "FAIL: the install left no bin/splash and man1/splash.1 under ~/.local"
  exit 1
fi
echo "the by-hand lines built and installed splash"
