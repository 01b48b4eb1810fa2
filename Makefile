# Forwards to CMake and to the scripts; all settings can be given on the
# command line, e.g. make test REPEAT=1000.
CMAKE   ?= cmake
REPEAT  ?= 200
# make stress STRESS_PLATFORMS=glibc-gcc,musl,aarch64-qemu: names of the matrix
STRESS_PLATFORMS ?= glibc-gcc,musl
# make matrix MATRIX_OPTIONS='--ci --shard 2/3': scripts/matrix's options
MATRIX_OPTIONS ?=
# make bench BENCH='report merge': only these parts of scripts/bench
BENCH ?=
WERROR  ?= $(if $(CI),ON,OFF)

BUILD_PACKAGES  := cmake ninja-build g++ binutils nlohmann-json3-dev libpugixml-dev libtomlplusplus-dev libboost1.81-dev nettle-dev
TESTS_BUILD_PACKAGES := libgtest-dev
# What the tests that need only the build run with (the Debian package's
# own build runs those: debian/control's Build-Depends hold these lists);
# libc6-dbg names the C library's frames in gdb's backtraces.
CHECK_PACKAGES  := jq strace gdb libc6-dbg libxml2-utils cmark-gfm perl python3-junitparser python3-yaml
TEST_PACKAGES   := $(CHECK_PACKAGES) openssh-server openssh-client chromium
MATRIX_PACKAGES := jq clang libclang-rt-14-dev llvm libunwind-14-dev musl-tools qemu-user valgrind patchelf proot libjemalloc2 libgoogle-perftools4 runsc user-mode-linux g++-aarch64-linux-gnu g++-riscv64-linux-gnu \
                   g++-i686-linux-gnu g++-arm-linux-gnueabihf g++-powerpc64le-linux-gnu g++-s390x-linux-gnu \
                   g++-mips64el-linux-gnuabi64 g++-x86-64-linux-gnux32 g++-m68k-linux-gnu g++-hppa-linux-gnu g++-powerpc64-linux-gnu lld bubblewrap
# The other machines of qemu-user (sh4, which cannot start a program there,
# for tests/standalone-check sh4), bookworm's other compilers with their
# sanitizers' runtimes, and fakechroot (util-linux's unshare, chrt and
# setarch are essential).
MATRIX_PACKAGES += g++-arm-linux-gnueabi g++-mips-linux-gnu g++-mipsel-linux-gnu g++-mips64-linux-gnuabi64 \
                   g++-sparc64-linux-gnu g++-alpha-linux-gnu g++-powerpc-linux-gnu \
                   gcc-sh4-linux-gnu clang-15 clang-16 libclang-rt-16-dev gcc-11 g++-11 fakechroot
# Kernels booted as platforms: their emulators, busybox as their init, and
# the decompressor of newer kernels.
MATRIX_PACKAGES += qemu-system-x86 qemu-system-arm qemu-system-misc qemu-system-ppc qemu-system-mips busybox-static zstd
BENCH_PACKAGES  := hyperfine jq valgrind time strace qemu-user
# The Debian package's build; and what make test checks it with.
PACKAGE_PACKAGES := dpkg-dev debhelper
PACKAGE_TEST_PACKAGES := lintian autopkgtest diffoscope-minimal
# make package-vm: the package in a fresh bookworm (autopkgtest's unshare
# backend, piuparts, the build after apt-get build-dep).
PACKAGE_VM_PACKAGES := autopkgtest mmdebstrap uidmap piuparts

# Read by every preset, the matrix's too.
export CANCELEXIT_WERROR := $(WERROR)

REPORT := build/bin/cancelexit

PREFIX  ?= /usr/local

# A value as one word of the shell's, whatever it holds: 'it'\''s'.
shell_word = '$(subst ','\'',$(1))'

.PHONY: all setup build probe programs test matrix bench stress install package package-setup package-vm clean

all: build

setup:
	scripts/setup required $(BUILD_PACKAGES) $(TESTS_BUILD_PACKAGES)

# Everything, the tests too.
build: setup
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default

# Every scenario here, from the programs of build/ (see programs): no
# GoogleTest needed, and the tests of an earlier make build kept.
probe: programs
	$(REPORT)

test: build
	scripts/setup required $(TEST_PACKAGES) $(PACKAGE_PACKAGES) $(PACKAGE_TEST_PACKAGES)
	scripts/setup optional $(MATRIX_PACKAGES)
	ctest --test-dir build --output-on-failure -j $$(nproc)
	scripts/matrix --ci --known tests/matrix-findings --strict-known > build/matrix.txt; \
	    status=$$?; cat build/matrix.txt; exit $$status
	tests/client-check build/matrix.json
	tests/repro-check
	$(REPORT) -r $(REPEAT)

# What probe, install and package need: build/ as it is configured (with the
# tests after make build), else as the probe preset configures it, which
# needs no GoogleTest. Configured anew by a preset, it would lose the tests
# of a make build; WERROR (CI=1) is still given to it.
programs:
	scripts/setup required $(BUILD_PACKAGES)
	if [ -f build/CMakeCache.txt ]; then $(CMAKE) -S . -B build -DCANCELEXIT_WERROR=$(WERROR); \
	else $(CMAKE) --preset probe; fi
	$(CMAKE) --build build

install: programs
	$(CMAKE) --install build --prefix $(call shell_word,$(PREFIX))

# The Debian source and binary packages (debian/, built by dpkg-buildpackage
# in a copy of the tree, build/cancelexit-VERSION/, its tests run unless
# DEB_BUILD_OPTIONS=nocheck), and a tarball of build/ with CPack, in build/.
package: programs
	scripts/setup required $(PACKAGE_PACKAGES) $(if $(findstring nocheck,$(DEB_BUILD_OPTIONS)),,$(TESTS_BUILD_PACKAGES) $(CHECK_PACKAGES))
	scripts/deb-build build
	cd build && cpack -G TGZ

# What make package needs (debian/control's Build-Depends), installed apart,
# so that only this step needs root: a CI runner's `sudo make
# package-setup`, then `make package`.
package-setup:
	scripts/setup required $(BUILD_PACKAGES) $(TESTS_BUILD_PACKAGES) $(CHECK_PACKAGES) $(PACKAGE_PACKAGES)

# The Debian package of this tree in a fresh bookworm each: its
# autopkgtests (autopkgtest's unshare backend), piuparts, and its build
# after apt-get build-dep. Too heavy for make test; as root.
package-vm: build
	scripts/setup required $(PACKAGE_PACKAGES) $(PACKAGE_TEST_PACKAGES) $(PACKAGE_VM_PACKAGES) $(CHECK_PACKAGES)
	scripts/package-check build build
	scripts/package-vm build

# make turns any failing command into its own status 2: the report's own
# 0, 1 or 2 is kept in build/matrix.status (scripts/matrix gives it directly).
matrix: build
	scripts/setup optional $(MATRIX_PACKAGES)
	scripts/matrix $(MATRIX_OPTIONS); status=$$?; echo $$status > build/matrix.status; exit $$status

bench: build
	scripts/setup required $(BENCH_PACKAGES)
	scripts/bench $(BENCH)

stress: build
	scripts/setup optional $(MATRIX_PACKAGES)
	STRESS_PLATFORMS=$(call shell_word,$(STRESS_PLATFORMS)) scripts/stress

clean:
	rm -rf build build-*
