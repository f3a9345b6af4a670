# make run   : set up this machine, build, and start the app (quorrin) on a default sandbox
# make test  : set up this machine, build, and run every test
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-dev test-asan fuzz bench clean

setup:
	@scripts/setup.sh

build: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# Only what the app runs (quorrin, tillerd, the stand-ins), not the tests.
run: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target run_targets
	@scripts/run.sh

test: setup
	@JOBS=$(JOBS) scripts/test.sh

fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	@scripts/fuzz.sh

bench: build
	@scripts/bench.sh

clean:
	rm -rf build
