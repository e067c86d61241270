# Entry points for people and CI. `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test test-fast deps build clean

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

clean:
	rm -rf build build-asan build-tsan
