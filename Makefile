# The front door. `make run` shows the demo picture, `make test` runs every
# test; both install what is missing from Debian's packages first.

BUILD   ?= build
WERROR  ?= OFF
JOBS    ?= $(shell nproc)
# The cases mostly wait on a one-second cycle, so many run at once.
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 4 )); [ $$n -lt 8 ] && n=8; [ $$n -gt 32 ] && n=32; echo $$n)

HOST_PACKAGES := g++ cmake pkg-config libsdl1.2-dev libsdl-image1.2-dev \
                 libpng-dev libgif-dev libjpeg-dev libx11-dev libxfixes-dev xvfb libgtest-dev valgrind \
                 libmagick++-dev liblcms2-dev man-db libsdl2-2.0-0 libwebp-dev netpbm shellcheck procps x11-common
DEVICE_PACKAGES := g++-arm-linux-gnueabi qemu-user dpkg-dev lintian
BOARD_PACKAGES  := qemu-system-arm device-tree-compiler cpio dash systemd flex bison bc e2fsprogs patch
# gimp: the verdict bench's truth for an XCF, and the maker of XCFs as GIMP
# saves them.
BENCH_PACKAGES  := feh imagemagick valgrind gimp
# The fuzz campaign's compiler and libFuzzer (make fuzz).
FUZZ_PACKAGES   := clang-14 libfuzzer-14-dev
# Seconds per device format; make fuzz FUZZ_SECONDS=60 for a short campaign.
FUZZ_SECONDS    ?= 600
# Damaged pictures per device format that make mutants runs through the
# device executables, and the seed that makes them (a new one each run).
MUTANTS         ?= 500
MUTANTS_SEED    ?= $(shell date +%s)
# Seconds per device format of the campaign make bench runs and reports.
BENCH_FUZZ_SECONDS ?= 60

# The device builds, ARM soft-float. The deployable ones are static, on musl
# and the project's SDL port: $(DEVICE)/splash for today's kernels (EABI),
# $(DEVICE)/splash-oabi for Linux 2.4 (the old ABI). $(DYNAMIC)/splash links
# Debian's shared armel libraries, for qemu-arm on X11.
DEVICE  := $(BUILD)/device
SYSROOT := $(DEVICE)/sysroot
PORT    := $(DEVICE)/port
OABI    := $(DEVICE)/oabi
DYNAMIC := $(DEVICE)/dynamic
# The bench's twins of the static executables, built for ARMv5TE.
ARMV5TE := $(BUILD)/device-armv5te
# The device's processor, for every library and the program: every ARM core
# since ARMv4T (device/lib/processor.sh says so for the scripts).
DEVICE_CPU := $(shell . device/lib/processor.sh && echo "$$device_processor_flags")
# The emulated board that runs the device build on a framebuffer LCD.
BOARD   := $(BUILD)/board
# Debian's static busybox for this machine, for the start script's cases.
BUSYBOX := $(BUILD)/busybox
# Debian's libsdl1.2-compat, unpacked beside the build for the compat.* cases.
COMPAT  := $(BUILD)/sdl12-compat

.PHONY: all deps device-deps board-deps bench-deps test-deps fuzz-deps build device device-armv5te mutants board busybox compat dist deb run test bench fuzz soak clean

all: build

deps:
	@scripts/install-deps $(HOST_PACKAGES)

device-deps:
	@scripts/install-deps $(DEVICE_PACKAGES)

board-deps:
	@scripts/install-deps $(BOARD_PACKAGES)

# What `make test` and `make bench` need, asked for at once, so that a user
# who must run apt-get by hand is given one line before anything is built.
test-deps:
	@scripts/install-deps $(HOST_PACKAGES) $(DEVICE_PACKAGES) $(BOARD_PACKAGES)

bench-deps:
	@scripts/install-deps $(HOST_PACKAGES) $(DEVICE_PACKAGES) $(BOARD_PACKAGES) $(BENCH_PACKAGES) $(FUZZ_PACKAGES)

fuzz-deps:
	@scripts/install-deps $(HOST_PACKAGES) $(DEVICE_PACKAGES) $(FUZZ_PACKAGES)

build: deps
	cmake -S . -B $(BUILD) -DSPLASH_WERROR=$(WERROR) \
	      -DSPLASH_DEVICE_TESTS=ON -DSPLASH_DEVICE_DIR=$(abspath $(DEVICE)) \
	      -DSPLASH_BOARD_TESTS=ON -DSPLASH_BOARD_DIR=$(abspath $(BOARD)) -DSPLASH_DIST_DIR=$(abspath $(BUILD))/dist \
	      -DSPLASH_BUSYBOX=$(abspath $(BUSYBOX))/busybox -DSPLASH_SDL12_COMPAT=$(abspath $(COMPAT))/lib
	cmake --build $(BUILD) -j $(JOBS)

# device_static ABI MUSL PORT BUILDDIR CHECKDIR [LIBGCC CPU]: musl for ABI,
# the SDL port, the decoders and SDL_image on it, the static executable in
# BUILDDIR (stripped, with its unstripped link beside it), and the C
# library's checks (board/libc-check.c) as CHECKDIR/libc-check-ABI; with the
# compiler's support library from LIBGCC (the ARMv4T one by default), for
# the processor flags CPU (the device's by default).
define device_static
	SPLASH_DEVICE_PROCESSOR='$(or $(7),$(DEVICE_CPU))' device/musl-sysroot $(SYSROOT) $(1) $(2) $(or $(6),$(DEVICE)/libgcc)
	SPLASH_DEVICE_PROCESSOR='$(or $(7),$(DEVICE_CPU))' SPLASH_PORT_SPECS=$(abspath $(2))/musl-gcc.specs device/sdl-port $(2)/sysroot $(3)
	SPLASH_DEVICE_PROCESSOR='$(or $(7),$(DEVICE_CPU))' SPLASH_PORT_SPECS=$(abspath $(2))/musl-gcc.specs device/lean-decoders $(2)/sysroot $(3)
	SPLASH_DEVICE_PROCESSOR='$(or $(7),$(DEVICE_CPU))' SPLASH_PORT_SPECS=$(abspath $(2))/musl-gcc.specs device/sdl-image $(2)/sysroot $(3)
	cmake -S . -B $(4) -DCMAKE_TOOLCHAIN_FILE=$(abspath device/arm-linux-gnueabi.cmake) \
	      -DSPLASH_SYSROOT=$(abspath $(3))/sysroot -DSPLASH_LIBC_SPECS=$(abspath $(2))/musl-gcc.specs \
	      "-DSPLASH_TARGET_FLAGS=$(or $(7),$(DEVICE_CPU))" -DSPLASH_STATIC=ON -DSPLASH_UNSTRIPPED_TWIN=ON \
	      -DCMAKE_BUILD_TYPE=MinSizeRel -DSPLASH_WERROR=$(WERROR) \
	      "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--gc-sections -Wl,-Map=$(abspath $(4))/splash.map"
	cmake --build $(4) -j $(JOBS)
	arm-linux-gnueabi-gcc $(or $(7),$(DEVICE_CPU)) -specs=$(abspath $(2))/musl-gcc.specs -static -Os -Wall -Wextra \
	  -o $(5)/libc-check-$(1) board/libc-check.c
endef

# console_control PORT BUILDDIR: the control for the port's console patch, the
# same static executable against the port built without it, as
# $(DEVICE)/splash-with-a-controlling-console; the board shows what it does.
define console_control
	rm -rf $(1)/sysroot-with-a-controlling-console
	cp -al $(1)/sysroot $(1)/sysroot-with-a-controlling-console
	rm -f $(1)/sysroot-with-a-controlling-console/usr/lib/arm-linux-gnueabi/libSDL.a
	cp $(1)/with-a-controlling-console/build/.libs/libSDL.a \
	   $(1)/sysroot-with-a-controlling-console/usr/lib/arm-linux-gnueabi/libSDL.a
	cmake -S . -B $(2) -DCMAKE_TOOLCHAIN_FILE=$(abspath device/arm-linux-gnueabi.cmake) \
	      -DSPLASH_SYSROOT=$(1)/sysroot-with-a-controlling-console \
	      -DSPLASH_LIBC_SPECS=$(abspath $(DEVICE)/musl)/musl-gcc.specs -DSPLASH_STATIC=ON \
	      "-DSPLASH_TARGET_FLAGS=$(DEVICE_CPU)" -DSPLASH_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel -DSPLASH_WERROR=$(WERROR) \
	      "-DCMAKE_EXE_LINKER_FLAGS=-s -Wl,--gc-sections"
	cmake --build $(2) -j $(JOBS) --target splash
	cp $(2)/splash $(DEVICE)/splash-with-a-controlling-console
endef

device: device-deps
	device/sysroot $(SYSROOT)
	device/libgcc $(DEVICE)/libgcc
	$(call device_static,eabi,$(DEVICE)/musl,$(PORT),$(DEVICE),$(DEVICE))
	$(call device_static,oabi,$(OABI)/musl,$(OABI)/port,$(OABI),$(DEVICE))
	$(call console_control,$(abspath $(PORT)),$(DEVICE)/controlling-console)
	cp $(OABI)/splash $(DEVICE)/splash-oabi
	cp $(OABI)/splash.map $(DEVICE)/splash-oabi.map
	cp $(OABI)/splash.unstripped $(DEVICE)/splash-oabi.unstripped
	cmake -S . -B $(DYNAMIC) -DCMAKE_TOOLCHAIN_FILE=$(abspath device/arm-linux-gnueabi.cmake) \
	      -DSPLASH_SYSROOT=$(abspath $(SYSROOT)) -DSPLASH_WERROR=$(WERROR)
	cmake --build $(DYNAMIC) -j $(JOBS)
	@echo "device: $(DEVICE)/splash (EABI), $$(stat -c %s $(DEVICE)/splash) bytes;" \
	      "$(DEVICE)/splash-oabi (Linux 2.4), $$(stat -c %s $(DEVICE)/splash-oabi) bytes"

# The same two static executables built for ARMv5TE, as they were before
# the baseline was ARMv4T, with the toolchain's own support library: the
# board bench counts what the baseline costs against them.
ARMV5TE_CPU := -march=armv5te -marm -mfloat-abi=soft
TOOLCHAIN_LIBGCC = $(dir $(shell arm-linux-gnueabi-gcc -print-libgcc-file-name))
device-armv5te: device
	$(call device_static,eabi,$(ARMV5TE)/musl,$(ARMV5TE)/port,$(ARMV5TE)/eabi,$(ARMV5TE),$(TOOLCHAIN_LIBGCC),$(ARMV5TE_CPU))
	$(call device_static,oabi,$(ARMV5TE)/oabi/musl,$(ARMV5TE)/oabi/port,$(ARMV5TE)/oabi,$(ARMV5TE),$(TOOLCHAIN_LIBGCC),$(ARMV5TE_CPU))
	@echo "device-armv5te: $(ARMV5TE)/eabi/splash, $$(stat -c %s $(ARMV5TE)/eabi/splash) bytes;" \
	      "$(ARMV5TE)/oabi/splash, $$(stat -c %s $(ARMV5TE)/oabi/splash) bytes"

board: build dist board-deps
	SPLASH_DEVICE_DIR=$(abspath $(DEVICE)) SPLASH_DIST_DIR=$(abspath $(BUILD))/dist board/make-image $(BOARD)

# The device bundle: build/dist/splash-VERSION-armel.tar.gz and its .sha256;
# and the Debian package, build/dist/splash_VERSION_armel.deb.
dist: device
	packaging/dist $(DEVICE) $(BUILD)/dist
	packaging/deb $(DEVICE) $(BUILD)/dist

deb: device
	packaging/deb $(DEVICE) $(BUILD)/dist

# Only the program and the preview, which shows it where there is no display.
run: deps
	cmake -S . -B $(BUILD) -DSPLASH_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS) --target splash splash-preview
	@tools/run-demo $(BUILD)

busybox:
	@scripts/host-busybox $(BUSYBOX)

compat:
	@scripts/sdl12-compat $(COMPAT)

test: test-deps
	@$(MAKE) --no-print-directory build device board busybox compat
	tests/run-suite $(BUILD) $(TEST_JOBS)

# First frame against feh, ImageMagick and bare SDL, CPU, memory, instructions;
# then the same start-up on the emulated board against a bare framebuffer floor;
# the pictures, each kind's verdicts, the verdicts against a truth and a fuzz
# campaign of BENCH_FUZZ_SECONDS a format; then docs/performance.md and
# docs/pictures.md, written from what was measured.
bench: bench-deps
	@$(MAKE) --no-print-directory board device-armv5te
	$(BUILD)/bench/splash_bench $(BUILD)/bench
	$(BUILD)/bench/splash_board_bench $(BUILD)/bench
	$(BUILD)/bench/splash_board_bench --baseline $(BUILD)/bench
	$(BUILD)/bench/splash_picture_bench $(BUILD)/bench
	$(BUILD)/bench/splash_class_bench $(BUILD)/bench
	@# libpng's own test pictures, globbed by the shell: on a fresh clone the
	@# source is unpacked only by the make board above, after make read this.
	$(BUILD)/bench/splash_verdict_bench $(BUILD)/bench $(PORT)/decoders/source/libpng1.6_*/contrib/pngsuite \
	  $(PORT)/decoders/source/libpng1.6_*/contrib/testpngs
	@# The fuzz campaign, reported whatever it finds: a finding is a figure.
	fuzz/build $(BUILD)/fuzz
	fuzz/run $(BUILD) $(BENCH_FUZZ_SECONDS) || \
	  echo "bench: the fuzz campaign found faults; $(BUILD)/fuzz/report.md says where" >&2
	cp $(BUILD)/fuzz/report.md $(BUILD)/bench/fuzz.md
	scripts/bench-report docs/performance.md.in $(BUILD)/bench docs/performance.md
	scripts/bench-report docs/pictures.md.in $(BUILD)/bench docs/pictures.md
	cp $(BUILD)/bench/fast_form_figures.h tools/splash-preview/fast_form_figures.h

# The device's image library under libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer: FUZZ_SECONDS per device format, after every
# minimised damaged picture the suite holds. Not part of CI.
fuzz: fuzz-deps
	@$(MAKE) --no-print-directory build
	fuzz/build $(BUILD)/fuzz
	fuzz/run $(BUILD) $(FUZZ_SECONDS)

# A fresh set of damaged pictures through the shipped executables under
# qemu-arm: each alive, asleep and within 64 MB. Not part of CI.
mutants: device
	@$(MAKE) --no-print-directory build
	fuzz/mutants $(BUILD) $(MUTANTS) $(MUTANTS_SEED)

# Ten minutes of showing; resident memory must not grow. Not part of CI.
soak: build
	$(BUILD)/bench/splash_bench --soak 10

clean:
	rm -rf $(BUILD)
