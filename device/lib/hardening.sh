# shellcheck shell=bash
# Sourced by the tools that build Debian's source packages for the device.

# debian_hardening_cflags ARCH: the compiler flags of Debian's default
# hardening for ARCH (stack protector, fortify, format checks), as
# dpkg-buildflags gives them to Debian's own builds of these libraries, less
# the optimisation and debugging flags, which each build chooses itself.
debian_hardening_cflags() {
  local arch=$1 flag flags=()
  command -v dpkg-buildflags >/dev/null ||
    { echo "$0: dpkg-buildflags is missing: install dpkg-dev" >&2; exit 1; }
  for flag in $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CFLAGS); do
    case $flag in
      -g | -O* | -ffile-prefix-map=* | -fdebug-prefix-map=* | -Wdate-time) ;;
      *) flags+=("$flag") ;;
    esac
  done
  echo "${flags[*]}"
}
