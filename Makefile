# The two commands a newcomer runs: `make demo` and `make test`. Each installs
# what it needs, configures and builds by itself.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DKEZ_WERROR=ON
BUILD := build
ASAN_BUILD := build-asan

.PHONY: all deps build demo test test-plain test-asan bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# A client and a service of the library exchange a message on this machine.
demo: build
	$(BUILD)/tools/kez demo

# Rewrites the ABI baseline in abi/ from the Debug build. Run it when
# the interface changes on purpose, and commit the new baseline with it.
.PHONY: abi-baseline
abi-baseline: build
	cmake --build $(BUILD) --target abi-baseline

# The whole suite, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-plain test-asan

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DKEZ_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The benchmarks, in a Release build, each beside its baseline, run inside
# tests/ns-run; prints each ratio next to its target.
bench: deps
	cmake -S . -B build-release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release -j $(JOBS) --target benchmarks
	python3 bench/run.py build-release/bench

clean:
	rm -rf build build-*
