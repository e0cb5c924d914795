# shellcheck shell=bash
# Sourced by the tools that pack make device's executables (packaging/dist,
# packaging/deb).

# require_device_executables DEVICE_BUILD NAME...: ends the tool, saying what
# to run, unless each NAME in DEVICE_BUILD is the static, stripped executable
# that make device leaves there, beside the build's version file.
require_device_executables() {
  local device=$1 executable tool
  tool=$(basename "$0")
  shift
  for executable in "$@"; do
    if [ ! -x "$device/$executable" ] || [ ! -f "$device/version" ]; then
      echo "$tool: $device/$executable or $device/version is missing: run make device first" >&2
      exit 1
    fi
    if readelf -l "$device/$executable" | grep -q INTERP || readelf -S "$device/$executable" | grep -q '\.symtab'; then
      echo "$tool: $device/$executable is not the static, stripped executable: run make device" >&2
      exit 1
    fi
  done
}
