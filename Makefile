# fieldhub: `make run` and `make test` are all a fresh machine needs.
JOBS ?= $(shell nproc)
ARGS ?=
BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps build run test test-unit test-asan check-threads bench fuzz fuzz-fast fuzz-smoke format clean docs \
	windows test-windows

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build build -j$(JOBS)

# `make run` builds only the server; the test programs come with `make test`.
run: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build build -j$(JOBS) --target fieldhub
	./build/fieldhub $(ARGS)

# Unit and whole-binary tests, then the same suite under ASan+UBSan, then a
# clang build that checks the lock annotations, then a short run of every
# fuzz target, then the Windows programs and their tests under wine.
test: build
	cd build && ctest --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory check-threads
	@$(MAKE) --no-print-directory fuzz-smoke
	@$(MAKE) --no-print-directory test-windows

test-asan: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFIELDHUB_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j$(JOBS)

check-threads: deps
	@CXX=clang++ cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DFIELDHUB_THREAD_SAFETY=ON \
		-DFIELDHUB_TESTS=OFF >/dev/null
	@cmake --build build-tsa -j$(JOBS)

# The Windows programs (build-win/fieldhub.exe, the stub and the test
# programs), cross-compiled with mingw-w64.
windows: deps
	@cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake \
		-DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-win -j$(JOBS)

# The Windows unit tests and whole-binary suite, run under wine.
test-windows: windows
	@scripts/wine-test.sh build-win -j$(JOBS)

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DFIELDHUB_TESTS=OFF -DFIELDHUB_BENCH=ON >/dev/null
	@cmake --build build-bench -j$(JOBS)
	@for b in build-bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== whole school over loopback"; build-bench/school_load build-bench/fieldhub

# The rendered interface reference (optional; needs npm). The server then
# serves it at /api; without it /api shows the description as text.
REDOCLY_VERSION ?= 2.77.0
docs: deps
	@test -x build-npm/node_modules/.bin/redocly || \
		npm install --no-audit --no-fund --prefix build-npm @redocly/cli@$(REDOCLY_VERSION)
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DFIELDHUB_REDOCLY=$(CURDIR)/build-npm/node_modules/.bin/redocly >/dev/null
	@cmake --build build -j$(JOBS) --target fieldhub
	@echo "interface reference: build/generated/api.html (also served at /api)"

# libFuzzer targets (clang, ASan, UBSan) in build-fuzz; see Fuzzing in README.md.
fuzz: deps
	@CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Fuzz -DFIELDHUB_FUZZ=ON \
		-DFIELDHUB_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS)

# The same targets without AddressSanitizer (UBSan only, -O2) for long
# campaigns: several times as many inputs a second.
fuzz-fast: deps
	@CXX=clang++-14 cmake -S . -B build-fuzz-fast -DCMAKE_BUILD_TYPE=Fuzz -DFIELDHUB_FUZZ=ON \
		-DFIELDHUB_FUZZ_ASAN=OFF -DFIELDHUB_TESTS=OFF >/dev/null
	@cmake --build build-fuzz-fast -j$(JOBS)

# Every target for FUZZ_SECONDS (default 20) from its seed corpus.
fuzz-smoke: fuzz
	@scripts/fuzz.sh $${FUZZ_SECONDS:-20}

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsa build-bench build-npm build-fuzz build-fuzz-fast build-win
