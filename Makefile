# Front door. Every target drives CMake + Ninja; see README.md.
JOBS   ?= $(shell nproc)
CMAKE  ?= cmake
GEN    := -G Ninja
CTEST  := ctest --output-on-failure -j$(JOBS) --timeout 900

PREFIX ?= /usr/local

.PHONY: all build deps check check-plain check-asan check-tsan demo bench fuzz install clean

all: build

deps:
	@scripts/install-deps.sh

build/build.ninja:
	$(CMAKE) $(GEN) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/build.ninja
	$(CMAKE) --build build -j$(JOBS)

build-asan/build.ninja:
	$(CMAKE) $(GEN) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=address

build-tsan/build.ninja:
	$(CMAKE) $(GEN) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread

build-bench/build.ninja:
	$(CMAKE) $(GEN) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DVORN_BUILD_BENCH=ON -DVORN_ERROR_CHECKS=OFF

# The whole suite, then the same suite under ASan+UBSan, then the concurrency
# suites under TSan (which builds only what they run).
check: check-plain check-asan check-tsan

check-plain: build
	cd build && $(CTEST)

check-asan: deps build-asan/build.ninja
	$(CMAKE) --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

check-tsan: deps build-tsan/build.ninja
	$(CMAKE) --build build-tsan -j$(JOBS) --target vorn_concurrency_suite
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -L concurrency

# Programs to PREFIX/bin, the plug-in (with its soname link) to PREFIX/lib,
# its header to PREFIX/include/vornbridge, vornbridge.pc to PREFIX/lib/pkgconfig.
install: build
	$(CMAKE) --install build --prefix "$(PREFIX)"

demo: build
	scripts/demo.sh

bench: deps build-bench/build.ninja
	$(CMAKE) --build build-bench -j$(JOBS)
	scripts/run-bench.sh build-bench

fuzz: deps
	scripts/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
