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

# Without ARGS: serves a small random-weight demo model, written once into
# the data directory (random weights: its replies are noise).
run: build-release
	@if [ -n "$(ARGS)" ]; then exec ./build/release/src/runner/quillet-runner $(ARGS); fi; \
	model=$$(./build/release/src/testing/quillet-demo-model ./build/release/src/runner/quillet-runner) || exit 1; \
	echo "Serving the demo model $$model (random weights: its words are noise)."; \
	echo "Try, once it is listening:"; \
	echo "  curl http://127.0.0.1:11540/v1/chat/completions -H 'content-type: application/json' \\"; \
	echo "    -d '{\"model\":\"quillet-demo-qwen35\",\"messages\":[{\"role\":\"user\",\"content\":\"Hello\"}],\"max_tokens\":16}'"; \
	exec ./build/release/src/runner/quillet-runner --model "$$model"

test: build-debug
	cd build/debug && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each (default 60), FUZZ_JOBS at once.
fuzz:
	bash scripts/bootstrap.sh --with fuzz
	bash scripts/fuzz.sh

clean:
	rm -rf build
