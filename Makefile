# The whole set-up on a fresh Debian machine: `make test` (and, later, `make demo`).
# Every target installs what is missing first.

JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-tsan bench fuzz clean format

# How long `make fuzz` runs each target.
FUZZ_SECONDS ?= 60

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# Everything, then the concurrency tests again under ThreadSanitizer.
test: build
	@ctest --preset default -j $(JOBS)
	@$(MAKE) --no-print-directory test-tsan

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target concurrency_tests
	@ctest --preset tsan -j $(JOBS)

bench: configure
	@cmake --build --preset default -j $(JOBS) --target benchmarks
	@scripts/run-bench.sh build/default/bench

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzz_event_stream fuzz_records
	@scripts/run-fuzz.sh build/fuzz tests/fuzz/corpus $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
