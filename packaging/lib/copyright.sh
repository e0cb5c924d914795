# shellcheck shell=bash
# Sourced by the tools that pack make device's executables (packaging/dist,
# packaging/deb).

# write_copyright DEVICE_BUILD FILE: the copyright file the bundle and the
# package install, in Debian's machine-readable format: the project's own
# files under the zlib licence, then each library linked statically into
# /usr/bin/splash, with the copyright and licence Debian's package of it
# states, as a paragraph of its own. Fails, saying what to run, unless all
# six are in DEVICE_BUILD.
write_copyright() {
  local device=$1 file=$2 top source name found=0
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  local -a parts=()
  local port=$device/port
  # SDL_image's Debian tarball is not served (device/sdl-image), so its
  # paragraph is the upstream COPYING where Debian's copyright file is missing.
  local sdl_image
  sdl_image=$(compgen -G "$port/sdl-image/source/sdl-image1.2_*/debian/copyright" ||
              compgen -G "$port/sdl-image/source/sdl-image1.2_*-upstream/COPYING" || true)
  for source in "$port"/source/libsdl1.2_*/debian/copyright ${sdl_image:+"$sdl_image"} \
    "$port"/decoders/source/{libpng1.6,libjpeg-turbo,zlib}_*/debian/copyright "$device"/musl/source/musl_*/debian/copyright; do
    [ -f "$source" ] || continue
    found=$((found + 1))
    parts+=("$source")
  done
  if [ "$found" -ne 6 ]; then
    echo "$(basename "$0"): $found of the 6 libraries' copyright files are in $device: run make device" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$file")"
  {
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: splash"
    echo "Comment: /usr/bin/splash is linked statically with SDL 1.2, SDL_image 1.2,"
    echo " libpng, libjpeg-turbo, zlib and musl, each under the licence its paragraph"
    echo " below gives. SDL 1.2 is under the GNU LGPL: whoever receives the"
    echo " executable may relink it against a changed library. The means"
    echo " are the project's source, which builds the program's object files and links"
    echo " them with 'make device' (docs/device.md says how to link against a library"
    echo " of one's own)."
    echo
    echo "Files: *"
    echo "Copyright: 2026 the splash developers"
    echo "License: Zlib"
    for source in "${parts[@]}"; do
      # The source package's folder: NAME_VERSION/debian/copyright, or
      # NAME_VERSION-upstream/COPYING.
      name=${source%/*}
      name=${name%/debian}
      name=${name##*/}
      echo
      echo "Files: usr/bin/splash"
      if [ "${source##*/}" = COPYING ]; then
        echo "Copyright: as the text below states it, the upstream COPYING of ${name%%_*}"
        echo "License: upstream-copying-of-${name%%_*}"
      else
        echo "Copyright: as the text below states it, Debian's copyright file of ${name%%_*}"
        echo "License: debian-copyright-of-${name%%_*}"
      fi
      # Its text as the paragraph's body: every line indented, blank ones as " .".
      sed -e 's/^[[:space:]]*$/./' -e 's/^/ /' "$source"
    done
    echo
    echo "License: Zlib"
    sed -n '/^This software is provided/,/^3\. This notice/p' "$top/LICENSE" | sed -e 's/^[[:space:]]*$/./' -e 's/^/ /'
  } >"$file"
}
