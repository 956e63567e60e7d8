# The front door. `make run` and `make test` do all set-up on a fresh Debian 12 machine first.
.PHONY: all bootstrap build run test test-asan test-tsan bench fuzz format format-check tidy clean

JOBS ?= $(shell nproc)

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	./build/src/quorvane

# Every test, inside a private desktop: a fresh home, a D-Bus session with an unlocked keyring,
# and a virtual display with a window manager.
test: build
	scripts/test-env ctest --preset default -j $(JOBS)

# The same under the address and undefined-behaviour sanitizers, the real agent programs left out.
test-asan: bootstrap
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	scripts/test-env ctest --preset asan -j $(JOBS)

# The tests that load no web view (every test of the folders labelled tsan but the window tests)
# under the thread sanitizer; tests/tsan.supp names what it cannot see into.
test-tsan: bootstrap
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	scripts/test-env ctest --preset tsan -j $(JOBS)

bench: build
	scripts/test-env scripts/run-benchmarks build

fuzz: bootstrap
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check: bootstrap
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

# The bug-finding checks of .clang-tidy over the program's sources.
tidy: build
	run-clang-tidy -p build -quiet -j $(JOBS) '$(CURDIR)/src/' 2>/dev/null

clean:
	rm -rf build build-asan build-tsan build-fuzz
