#!/usr/bin/env bash
# usage: tests/built_versions.sh PORTDIR SYSROOT MUSLDIR
# Says which versions of Debian's sources the device build was made from and
# of Debian's armel packages it links, and fails where one is older than the
# newest that a suite of the machine's apt configuration holds: the source of
# every suite (security and updates too), the newest winning, unless the
# archive refused it (recorded by the build), and the armel packages as apt's
# own candidates.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: tests/built_versions.sh PORTDIR SYSROOT MUSLDIR" >&2
  exit 2
fi
port=$(cd "$1" && pwd) sysroot=$(cd "$2" && pwd) musl=$(cd "$3" && pwd)
# shellcheck source=../device/lib/private-apt.sh
. "$(dirname "$0")/../device/lib/private-apt.sh"
failed=0

# The suites whose sources were read: every one that apt names for the release.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
for state in "$port/apt-source" "$port/decoders/apt-source" "$musl/apt-source"; do
  while read -r line; do
    grep -qxF "$line" "$state/sources.list" ||
      { echo "FAIL: $state/sources.list lacks '$line'"; failed=1; }
  done < <(deb_src_lines "$codename")
done

# Each source package: built the newest offered, or every newer one refused.
for package in libsdl1.2 zlib libpng1.6 libjpeg-turbo musl sdl-image1.2; do
  record=$(compgen -G "$port/source/$package.versions" || compgen -G "$port/decoders/source/$package.versions" ||
           compgen -G "$musl/source/$package.versions" || compgen -G "$port/sdl-image/source/$package.versions" ||
           true)
  if [ -z "$record" ]; then
    echo "FAIL: no record of the $package source that was built (run make device)"
    failed=1
    continue
  fi
  built=$(sed -n 's/^built //p' "$record")
  mapfile -t offered < <(sed -n 's/^offered //p' "$record")
  echo "$package: built $built; offered: ${offered[*]/%/,}"
  ! grep -q '^unpacked ' "$record" || sed -n 's/^unpacked /  unpacked /p' "$record"
  for offer in "${offered[@]}"; do
    version=${offer%% *}
    dpkg --compare-versions "$version" gt "$built" || continue
    if grep -qxF "refused $version" "$record"; then
      echo "  $version (${offer#* }) is newer, but the archive answered 404 for its files"
    else
      echo "FAIL: $package $version (${offer#* }) is newer than the $built that was built"
      failed=1
    fi
  done
done

# The armel packages in the sysroot: apt's candidate for each, from every suite.
private_apt_init armel "$sysroot.apt"
declare -A in_sysroot
for deb in "$sysroot.apt"/debs/*.deb; do
  in_sysroot[$(dpkg-deb -f "$deb" Package)]=$(dpkg-deb -f "$deb" Version)
done
while read -r package candidate; do
  if [ "${in_sysroot[$package]}" != "$candidate" ]; then
    echo "FAIL: armel $package ${in_sysroot[$package]} in the sysroot, apt's candidate is $candidate"
    failed=1
  fi
done < <(apt-cache "${apt_options[@]}" policy "${!in_sysroot[@]}" |
           awk '/^[^ ].*:$/ { sub(/:$/, ""); package = $0 } /^ +Candidate:/ { print package, $2 }')
echo "armel: $(compgen -G "$sysroot.apt/debs/*.deb" | wc -l) packages, each apt's candidate"
for release in "$sysroot.apt"/lists/*_InRelease; do
  suite=$(sed -n 's/^Codename: //p' "$release") architectures=$(sed -n 's/^Architectures: //p' "$release")
  case " $architectures " in
    *" armel "*) echo "  $suite: armel packages read" ;;
    *) echo "  $suite: carries no armel packages (its architectures: $architectures)" ;;
  esac
done
exit $failed
