# The whole set-up on a fresh Debian machine: `make test` and `make demo`.
# Every target installs what is missing first.

JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-ui test-tsan test-debug demo package bench soak fuzz clean \
	format format-check

# How long `make fuzz` runs each target.
FUZZ_SECONDS ?= 60

# 1: `make test` first checks that every tracked source is formatted (`make format-check`);
# 0 skips that check.
FORMAT_CHECK ?= 1

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# Everything, the window page in chromium, the concurrency tests again under ThreadSanitizer, and
# then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer. The build has
# just made the page, so the page's tests need not make it again.
test: build
	@if [ "$(FORMAT_CHECK)" = 1 ]; then $(MAKE) --no-print-directory format-check; fi
	@ctest --preset default -j $(JOBS)
	@DIRA_UI_BUILT=1 $(MAKE) --no-print-directory test-ui
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-debug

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

# The whole suite in the debug build, with AddressSanitizer and UndefinedBehaviorSanitizer; leaks
# that lie in fontconfig and JavaScriptCore are left to them (tests/harness/lsan.supp).
test-debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)
	@ctest --preset debug -j $(JOBS)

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

# The C++ with clang-format and the window page's sources with prettier; format-check changes
# nothing and names every file out of form. The lock on ui/ is the page build's.
format: deps
	@flock ui scripts/format.sh --write

format-check: deps
	@flock ui scripts/format.sh --check

clean:
	@rm -rf build
