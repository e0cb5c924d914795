# shellcheck shell=bash
# Sourced by the tools that build the device's libraries.

# The device's processor: every ARM core since ARMv4T (the ARM7TDMI and the
# ARM920T among them), in ARM state, with software floating point. Debian's
# armel libraries take ARMv5TE, so each library the device executables link
# is built here for this.
# SPLASH_DEVICE_PROCESSOR puts other flags in their place, for the bench's
# twins of the executables built for ARMv5TE, which show what the baseline
# costs.
# shellcheck disable=SC2034 # read by the scripts that source this
device_processor_flags=${SPLASH_DEVICE_PROCESSOR:--march=armv4t -marm -mfloat-abi=soft}
