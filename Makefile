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
# ENGINE_PORT=<port> (make run ENGINE_PORT=4044) moves the app's engine off
# 3044 (and 3045) to that port and the next; scripts/run.sh reads it.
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
