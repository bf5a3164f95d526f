# The two commands that set up and use a fresh machine: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test bootstrap build-release build-debug clean fuzz

bootstrap:
	bash scripts/bootstrap.sh

build-release: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-debug: bootstrap
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

run: build-release
	./build/release/src/runner/quillet-runner $(ARGS)

test: build-debug
	cd build/debug && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each (default 60), FUZZ_JOBS at once.
fuzz:
	bash scripts/bootstrap.sh --with fuzz
	bash scripts/fuzz.sh

clean:
	rm -rf build
