# Entry points for people and CI. `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test test-fast deps build clean demo bench format release package fuzz chaos

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

# Everything: the normal build and the two sanitizer builds, each tested.
test:
	bash scripts/test-all

# The normal build only, for a quick round while developing.
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The node end to end on loopback: simulator, development engine, node, and
# one request of each kind through the engine's front door.
demo:
	bash scripts/demo

# The node under load on loopback next to the same load sent straight to the
# simulator; prints one table (bench/README.md). Flags via BENCH_FLAGS, for
# example BENCH_FLAGS="--tasks 2000 --idle-seconds 5".
bench: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target vantor-node vantor-dev-engine vantor-model-sim vantor-bench
	$(BUILD)/bench/vantor-bench $(BENCH_FLAGS)

# The Debian package of the node (build/package/vantor-node_<version>_<arch>.deb):
# the node, its systemd unit and an example settings file; dependencies
# computed from the binary by dpkg-shlibdeps.
package: build
	cd $(BUILD) && cpack -G DEB

# The node under faults: the engine killed and restarted CHAOS_RESTARTS times
# (100) at random moments while requests of every kind run, against a
# simulator that fails 10 % of its answers (bench/README.md).
CHAOS_RESTARTS ?= 100
chaos: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target vantor-chaos
	$(BUILD)/bench/vantor-chaos --restarts $(CHAOS_RESTARTS)

# Fuzzing every reader of outside input with libFuzzer and the sanitizers
# (clang, build-fuzz/); FUZZ_SECONDS per target, 60 by default. Prints
# executions, coverage and findings per target (fuzz/README.md).
fuzz:
	bash scripts/fuzz

# Formats every C++ file of the project with .clang-format; `make test` fails
# on unformatted code.
format: deps
	bash scripts/format

# The optimised build (-O3) with warnings as errors, as a packager would build.
release: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
