# The two commands a newcomer runs: `make demo` and `make test`; the
# developer's loop is `make check`. Each installs what it needs, configures
# and builds by itself.

JOBS ?= $(shell nproc)
# The builds are named in CMakePresets.json (debug, release, asan, tsan,
# fuzz), each in a directory of its own; CMAKE_FLAGS adds to a preset's.
CMAKE_FLAGS ?=
BUILD := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
FUZZ_BUILD := build-fuzz
RELEASE_BUILD := build-release
# The sanitizer builds (presets asan, tsan) are clang's, which compiles
# them in a quarter to a third less processor time than gcc; the debug,
# release, package and cross builds are gcc's. A tree that another compiler
# configured is configured afresh by its next `cmake --preset`.
# The ASan stage runs every case but one, which its preset's filter leaves
# out: ProxyBudgets.OutOfDescriptorsItPausesAcceptingAndServesOn runs the
# proxy out of descriptors, and UBSan's vptr check, which needs a pipe of its
# own to see whether memory can be read, then reports a thread's start as a
# wrong type and stops it (whenever the thread starts after the last
# descriptor is taken). The plain, TSan and cross builds run it.
# The ThreadSanitizer stage runs every case but one, which its preset's
# filter leaves out (the ABI check skips itself in every sanitizer build):
# Open.SignalsDuringTheRetriesDoNotCutThePausesShort sends its run of
# signals, each once the last was handled, within the open's first pauses,
# and clang's runtime hands a signal that comes while the thread is outside
# a blocking call to its handler only at the thread's next call into the
# runtime, which in a pause may be its end: about one run in four, the run
# outlasts the attempts. The plain and ASan builds run it. gcc's runtime
# holds every signal back while its thread sleeps in clock_nanosleep: a tsan
# tree built by gcc must also leave out HostPause.SignalsDoNotCutThePauseShort
# (TSAN_EXCLUDE), whose signals could not reach a pause there.
# TSAN_EXCLUDE leaves out more cases (a ctest regular expression).
TSAN_EXCLUDE ?=
# The cross builds (presets s390x, armhf, arm64: Debian's cross compilers,
# GoogleTest built for the target from Debian's sources into
# build-googletest/ARCH) run the suite under qemu-user, every case but those
# that user-mode emulation cannot show, which the cross test presets leave
# out: Open.SignalDuringAConnectIsNoFailure finds the connect waiting
# through /proc/self/task/TID/syscall, where the kernel reports the
# emulator's own host system call, never the target's connect;
# TransId.FirstCallsOfAProcessAre1Then2, a death test that re-executes the
# test program, which without binfmt handlers the kernel cannot start; and
# the cases of DemoTest and DemoBesideACollector, whose fixture makes the
# test a child subreaper
# (prctl PR_SET_CHILD_SUBREAPER), which qemu-user refuses with EINVAL; and
# LogTest.FollowsTheQueueUntilInterruptedAndWarnsASecondCollector, which
# expects the other collector named by its process id: kez log trusts the id
# only where /proc/PID/comm says "kez", and for another emulated process the
# kernel gives the emulator's name. On armhf (64-bit time) the preset also
# leaves out CxxIpc.WaitsForAFrameThroughSignals, which reads a socket's
# receive time-out back with getsockopt(SO_RCVTIMEO): qemu-user 7.2 gets
# the 64-bit form of that read wrong (4 bytes back, the microseconds left as
# they were), under emulation only; setting a time-out, which every other
# case relies on, is translated right.
# The target's libsystemd, which the kez tool links, comes from Debian's
# packages for the target, unpacked into build-sysroot/ARCH; a build without
# it has no kez tool, and the tool's tests are reported skipped by name.
# Under emulation a program runs several times slower, and a case that
# races a helper thread or a peer against a bound made for the build
# machine's speed may lose on a loaded machine; a failed case is run once
# more, and ctest's output shows both runs.
# CROSS_EXCLUDE leaves out more cases (a ctest regular expression).
CROSS_EXCLUDE ?=
# Seconds per fuzz target: `make fuzz` and the short runs inside `make test`.
FUZZ_SECONDS ?= 60
FUZZ_SHORT_SECONDS ?= 5

PACKAGE_BUILD := build-package

# The stages of `make test`, one make target each, run side by side by
# scripts/stages: a line says when each ends and how long it took, the last
# line sums them up. Each stage's output is in $(STAGE_LOGS)/STAGE.log. A
# stage is one line here; a build that several stages share takes its
# directory's lock (see `build`), so that they never build it at once.
TEST_STAGES := test-plain
TEST_STAGES += test-python
TEST_STAGES += test-asan
TEST_STAGES += test-tsan
TEST_STAGES += test-s390x
TEST_STAGES += test-fuzz-short
TEST_STAGES += memcheck
TEST_STAGES += test-package
TEST_STAGES += lint-src
TEST_STAGES += format-check
TEST_STAGES += test-fresh
STAGE_LOGS := build-stages

.PHONY: all deps demo-deps build demo package test-package test-fresh test check test-plain test-python test-asan \
	test-tsan test-cross test-s390x test-armhf test-arm64 package-s390x package-armhf \
	package-arm64 test-fuzz-short fuzz fuzz-build \
	fuzz-merge soak memcheck bench lint lint-src format format-check clean

all: build

deps:
	@scripts/install-deps

demo-deps:
	@scripts/install-deps demo

# LOCKED DIR COMMAND...: runs COMMAND holding DIR's lock, so that stages that
# run side by side configure and build a shared tree one at a time.
LOCKED = mkdir -p $(1) && flock $(1)/.make.lock
# SUITE_LOCKED DIR COMMAND...: runs COMMAND holding the lock of DIR's suite:
# its cases write into the tree (the soak's work folders, the consumers'
# builds), so two runs of one tree's whole suite (test-plain, check) take
# turns.
SUITE_LOCKED = mkdir -p $(1) && flock $(1)/.suite.lock

$(BUILD)/build.ninja: CMakeLists.txt | deps
	$(call LOCKED,$(BUILD)) cmake --preset debug $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	$(call LOCKED,$(BUILD)) cmake --build --preset debug -j $(JOBS)

# A client and a service of the library exchange a message on this machine,
# in private namespaces (tests/ns-run) so that the demo never meets the
# host's log queue, its collector or /var/run; where no namespace can be had
# it runs on the host, and refuses beside a running collector. Installs only
# what the demo needs, and builds the library and the tool only; the demo's
# own output stands between two rules, apart from the build's.
DEMO_BUILD := build-demo
demo: demo-deps
	cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEZ_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target kez_tool
	@printf '\n%s\n%s\n\n' '==== kez demo ==========================================================' \
	  'A KEZC client sends one request to a KEZS service and reads its reply.'
	@if tests/ns-run true 2>/dev/null; then tests/ns-run $(DEMO_BUILD)/tools/kez demo; else \
	  echo '(no private namespaces here: the demo runs on this host)'; $(DEMO_BUILD)/tools/kez demo; fi; \
	  status=$$?; \
	  printf '\n%s\n' '==== end of kez demo ===================================================='; \
	  exit $$status

# The Debian packages libkez1, libkez++1, libkez-dev, kez-tools and
# python3-kez, in $(PACKAGE_BUILD)/:
# a build for the /usr prefix with Debian's hardening flags, no run path
# (the library lies on the system's path) and no tests.
package: deps
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all $(PACKAGE_HOST); \
	  cmake -S . -B $(PACKAGE_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_RPATH=ON -DKEZ_BUILD_TESTS=OFF
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target kez kezxx kez_tool kez_man kez_python_interface kez_python_man
	rm -f $(PACKAGE_BUILD)/*.deb
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The same packages for another machine, from its cross build, in
# build-package-ARCH/, checked by lintian: `make package-arm64`,
# `make package-armhf` (and package-s390x).
package-s390x package-armhf package-arm64: package-%: deps
	scripts/cross-sysroot $* $(CURDIR)/build-sysroot/$*
	$(MAKE) package PACKAGE_BUILD=build-package-$* PACKAGE_HOST=DEB_HOST_ARCH=$* \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) --toolchain $(CURDIR)/cmake/toolchains/$*.cmake \
	  -DKEZ_CROSS_ROOT=$(CURDIR)/build-sysroot/$* \
	  -DCMAKE_INSTALL_LIBDIR=lib/$$(dpkg-architecture -a$* -qDEB_HOST_MULTIARCH 2>/dev/null)"
	lintian --fail-on error build-package-$*/*.deb

# A newcomer's first commands on a fresh machine (tests/fresh/debian.sh): a
# minimal Debian with git, make and sudo only, made once by mmdebstrap and
# kept in $(FRESH_BUILD)/ with the packages it downloads, unpacked afresh and
# entered by pivot_root in private namespaces; there an ordinary user with
# sudo, then root, clone this tree and run the README's first commands
# (`make demo`, `make check`) as written. Skipped, saying why, for a user
# who is not root and where Debian's registry cannot be reached. The make
# commands inside run with JOBS=$(FRESH_JOBS). `make test` leaves out its own
# run inside (the other stages are that run on this host; inside it would
# take their time again). Measured on the shared 15-core machine with
# FRESH_JOBS=4: 2m51s in all (the minimal root made in 11 s; the ordinary
# user's `make demo` 16 s and `make check` 96 s, installing the packages
# each needs; root's 5 s and 37 s), most of it building. In `make test` on
# two cores (CI's machine) it is the longest stage, 12m02s beside the other
# stages (the root made in 186 s; the user's 158 s and 293 s, root's 11 s
# and 70 s), which then end by 9m52s. A run keeps within KEZ_FRESH_BUDGET
# (3600 s) or fails.
FRESH_BUILD := build-fresh
FRESH_JOBS ?= $(JOBS)
test-fresh: deps
	KEZ_FRESH_JOBS=$(FRESH_JOBS) tests/fresh/debian.sh $(CURDIR) $(CURDIR)/$(FRESH_BUILD)

# The packages checked by lintian, then unpacked into a scratch root, where
# users' programs are built and run against them alone.
test-package: package
	tests/package/check.sh $(PACKAGE_BUILD) $(CURDIR)

# Rewrites the ABI baseline in abi/ from the Debug build. Run it when
# the interface changes on purpose, and commit the new baseline with it.
.PHONY: abi-baseline
abi-baseline: build
	cmake --build $(BUILD) --target abi-baseline

# Every stage of TEST_STAGES: the whole suite, again under AddressSanitizer
# and UndefinedBehaviorSanitizer, again under ThreadSanitizer, a short run of
# every fuzz target, the Debian packages checked, the lint of the library and
# the tool, and the layout.
test: deps
	@scripts/stages $(STAGE_LOGS) "$(MAKE)" $(TEST_STAGES)

# The developer's loop, in seconds: the debug build and every case but the
# slow ones (the label slow: the soak, long real-time waits, whole builds).
# Its cases spend most of their time waiting on sockets, pauses and the
# programs they start rather than computing, so it runs four at a time per
# core (CHECK_JOBS): on two cores 23 s instead of 58 with one per core, on 15
# cores 9 s instead of 11.
CHECK_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))
check: build
	$(call SUITE_LOCKED,$(BUILD)) ctest --preset check -j $(CHECK_JOBS)

test-plain: build
	$(call SUITE_LOCKED,$(BUILD)) ctest --preset debug -j $(JOBS) --no-tests=error

# The Python package's tests (tests/python) with Debian's pytest, against the
# plain build's library, inside tests/ns-run, with a TMPDIR of its own for
# pytest's temporary folders. Any warning fails, a file or socket left
# unclosed among them.
PYTHON ?= /usr/bin/python3
test-python: build
	KEZ_BUILD_DIR=$(CURDIR)/$(BUILD) LD_LIBRARY_PATH=$(CURDIR)/$(BUILD) KEZ_NS_TMP=1 \
	  tests/ns-run $(PYTHON) -W error -m pytest -q -p no:cacheprovider tests/python

# The test presets carry the sanitizers' run-time options. They and the
# cross builds' test presets inherit the hidden preset instrumented: they
# leave out the cases labelled same-everywhere, whose outcome no code of the
# build decides (the compile-only checks, the dissector over traffic made
# from hex; tests/CMakeLists.txt), which the plain build runs, and run the
# open and close cycles 2,500 times (KEZ_TEST_CYCLES; the plain build
# 10,000).
test-asan: deps
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) $(if $(TSAN_EXCLUDE),-E '$(TSAN_EXCLUDE)')

# The suite on other machines, each cross-built and run under qemu-user:
# s390x (big-endian) in `make test`, all three in `make test-cross`.
test-cross: test-s390x test-armhf test-arm64

test-s390x test-armhf test-arm64: test-%: deps
	JOBS=$(JOBS) scripts/cross-googletest $* $(CURDIR)/build-googletest/$*
	scripts/cross-sysroot $* $(CURDIR)/build-sysroot/$*
	cmake --preset $* $(CMAKE_FLAGS)
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS) --repeat until-pass:2 $(if $(CROSS_EXCLUDE),-E '$(CROSS_EXCLUDE)')

# libFuzzer targets, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build of their own.
$(FUZZ_BUILD)/build.ninja: CMakeLists.txt | deps
	$(call LOCKED,$(FUZZ_BUILD)) cmake --preset fuzz

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	$(call LOCKED,$(FUZZ_BUILD)) cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run-all $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Adds to the seeds in fuzz/corpus/ the inputs that `make fuzz` found which
# reach new coverage, minimised; commit them to keep them.
fuzz-merge: fuzz-build
	fuzz/run-all --merge $(FUZZ_BUILD)

test-fuzz-short: fuzz-build
	fuzz/run-all $(FUZZ_BUILD) $(FUZZ_SHORT_SECONDS)

# The soak of tests/soak for SOAK_SECONDS (the suite runs it for 30 s): a
# service, 32 clients and the collector under a chaos loop of kills and
# stalls, checked at the end; the figures go to build/soak.json.
SOAK_SECONDS ?= 180
soak: build
	KEZ_NS_PID=1 tests/ns-run python3 tests/soak/soak.py \
	  --service $(BUILD)/tests/soak/soak-service --client $(BUILD)/tests/soak/soak-client \
	  --kez $(BUILD)/tools/kez --work $(BUILD)/tests/soak/work-make \
	  --seconds $(SOAK_SECONDS) --report $(BUILD)/soak.json

# The suite of the plain build under valgrind memcheck: any invalid access or
# leak fails the case. Left out: the cases whose work is done by the programs
# they start (the label "programs": the kez tool's cases, which start the
# built tool, the example client and service, tshark or bash; the consumer,
# deploy, interface, header and README checks, whole builds among them; the
# soaks), since valgrind follows none of those programs, so under it they
# would only run again as in the plain stage; and
# Send.FrameIsWrittenWholeThroughSignalsWithinOneBound, which needs its
# signalling thread to run beside the send it interrupts, while valgrind runs
# one thread at a time, so the storm it checks for does not come (the plain,
# ASan and TSan stages run it). scripts/memcheck runs the cases of each
# suite in one process (valgrind's start costs about a second of processor
# time, more than most cases), each case alone again where its suite's
# process fails. None of the cases writes into the tree, so it runs beside
# test-plain on the same build. Origins of uninitialised values are not
# tracked (finding them costs a quarter of the run);
# `make memcheck MEMCHECK_ORIGINS=yes` names them for a case that fails.
# The open and close cycles run 2,500 times, as under the sanitizers and
# emulation (KEZ_TEST_CYCLES; the plain stage runs 10,000).
# MEMCHECK_EXCLUDE leaves out other cases (a ctest regular expression).
MEMCHECK_EXCLUDE ?= ^Send\.FrameIsWrittenWholeThroughSignalsWithinOneBound$$
MEMCHECK_ORIGINS ?= no
memcheck: build
	KEZ_TEST_CYCLES=2500 scripts/memcheck $(BUILD) $(JOBS) "valgrind --quiet --error-exitcode=97 \
	  --leak-check=full --errors-for-leak-kinds=definite,indirect \
	  --show-leak-kinds=definite,indirect --track-origins=$(MEMCHECK_ORIGINS) --trace-children=no \
	  --suppressions=$(CURDIR)/tests/memcheck.supp" -LE programs \
	  $(if $(MEMCHECK_EXCLUDE),-E '$(MEMCHECK_EXCLUDE)')

# The benchmarks, in a Release build, each beside its baseline, run inside
# tests/ns-run; prints each ratio next to its target.
bench: deps
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release -j $(JOBS)
	python3 bench/run.py $(RELEASE_BUILD)/bench

# clang-tidy (.clang-tidy) over the project's own sources: those of the Debug
# build, and the fuzz targets in theirs. Any finding fails. lint-src, the
# stage of `make test`, lints what ships: the library, the tool and the
# headers they include, the static analyzer among the checks. `make lint`
# lints the tests, the benchmarks and the fuzz targets as well (run it
# before landing a change to them): the tests and the benchmarks without the
# analyzer, which spends most of its time there in GoogleTest's and Google
# Benchmark's macros, every other check on them; the fuzz targets with it.
# It reads the compile databases, which configuring writes, so it starts
# while the builds are still going (a source file added since a tree was last
# configured joins the database with that tree's next build).
lint-src: deps $(BUILD)/build.ninja
	scripts/lint $(BUILD) $(JOBS) 'src|tools'

lint: lint-src $(FUZZ_BUILD)/build.ninja
	scripts/lint $(BUILD) $(JOBS) 'tests|bench' '-clang-analyzer-*'
	scripts/lint $(FUZZ_BUILD) $(JOBS) fuzz

# clang-format (.clang-format) over the tree's C and C++ sources: `format`
# rewrites them, `format-check` fails where one would change.
format: deps
	scripts/format
format-check: deps
	scripts/format --check

clean:
	rm -rf build build-*
