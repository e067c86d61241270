# Entry points for people and CI. `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test deps build clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
