# The whole set-up on a fresh Debian machine: `make test` and `make demo`.
# Every target installs what is missing first.

JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-ui test-tsan demo package bench soak fuzz clean format

# How long `make fuzz` runs each target.
FUZZ_SECONDS ?= 60

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# Everything, the window page in chromium, then the concurrency tests again under
# ThreadSanitizer. The build has just made the page, so the page's tests need not make it again.
test: build
	@ctest --preset default -j $(JOBS)
	@DIRA_UI_BUILT=1 $(MAKE) --no-print-directory test-ui
	@$(MAKE) --no-print-directory test-tsan

# The page's logic under Vitest and the built page in chromium. The lock on ui/ keeps it from
# rebuilding ui/dist while a build elsewhere copies the page out of it.
test-ui: deps
	@flock ui scripts/test-ui.sh

# The program against the local development service, in a throwaway profile; only what the
# demo runs is built. The demo's copy of the program has no update feed, so it asks nothing of
# any machine but this one.
demo: configure
	@cmake --build --preset default -j $(JOBS) --target tillerform-dira-demo dira-dev-service dira-screenshot
	@tools/demo.sh build/default

# The deb and the rpm, into build/packages, with lintian and desktop-file-validate run on them.
package: build
	@scripts/package.sh build/default build/packages

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target concurrency_tests
	@ctest --preset tsan -j $(JOBS)

bench: configure
	@cmake --build --preset default -j $(JOBS) --target benchmarks
	@scripts/run-bench.sh build/default/bench

# The agent under load for some minutes, with faults and kills; it prints what became of every
# job and fails unless each was printed once and reported once.
soak: configure
	@cmake --build --preset default -j $(JOBS) --target dira_soak dira_agent_process
	@build/default/bench/dira_soak --agent build/default/tests/core/dira_agent_process

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzz_event_stream fuzz_records
	@scripts/run-fuzz.sh build/fuzz tests/fuzz/corpus $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
