# The two set-up commands: `make demo` and `make test`.
JOBS      ?= 2
BUILD     ?= build
GEN       := -G Ninja
REL_DIR   := $(BUILD)/release
ASAN_DIR  := $(BUILD)/asan
FUZZ_DIR  := $(BUILD)/fuzz
TSAN_DIR  := $(BUILD)/tsan
# Seconds each fuzz target runs in `make fuzz`; FUZZ_TARGETS picks some (default: all).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(basename $(notdir $(wildcard fuzz/targets/*.cpp)))
# The test programs whose code runs threads, for `make tsan`.
TSAN_TESTS ?= profile_lock_test profile_readers_test environment_test ipc_test ipc_table_test \
	kernel_objects_test file_locks_test files_test com_test time_test registry_test
TSAN_PROGRAMS = $(notdir $(basename $(wildcard $(TSAN_TESTS:%=tests/%.cpp))))

.PHONY: all deps tessel release asan test test-release test-asan test-client demo package bench fuzz tsan format clean

all: release

deps:
	./scripts/install-deps.sh

$(REL_DIR)/build.ninja:
	cmake $(GEN) -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_DIR)/build.ninja:
	cmake $(GEN) -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTSC_SANITIZE=ON

release: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-release: release
	cd $(REL_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 120

test-asan: asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 180

# The release build installed into a fresh temporary prefix and used as clients use it.
test-client: release
	./scripts/client-stage.sh $(REL_DIR)

# Every test runs twice: in the optimised build and under AddressSanitizer + UBSan; then the
# client stage runs against an installation of the release build.
test: test-release test-asan test-client

# libFuzzer targets (clang), each run for FUZZ_SECONDS; their kept inputs run in `make test`.
$(FUZZ_DIR)/build.ninja:
	cmake $(GEN) -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSC_FUZZ=ON -DTSC_TESTS=OFF \
	  -DTSC_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	./scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The tests that run threads, under ThreadSanitizer.
$(TSAN_DIR)/build.ninja:
	cmake $(GEN) -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTSC_TSAN=ON

tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tessel $(TSAN_PROGRAMS)
	./scripts/tsan.sh $(TSAN_DIR) $(TSAN_PROGRAMS)

# The command, the library and the task-service program alone (no tests): what the README's
# walk-through uses.
tessel: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target tsc tessel tessel-tasksvc

# The demo needs the command and the library only, not the tests.
demo: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target tsc tessel
	./scripts/demo.sh $(REL_DIR)

# The Debian packages libtsc1, libtsc-dev and tessel (and the -dbgsym companions) in $(REL_DIR):
# what `cmake --install` installs.
package: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target tsc tessel tessel-tasksvc tessel_manpages tessel_changelog
	cd $(REL_DIR) && cpack -G DEB

bench: deps
	cmake $(GEN) -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DTSC_BENCH=ON -DTSC_TESTS=OFF
	cmake --build $(BUILD)/bench -j $(JOBS)
	./scripts/bench.sh $(BUILD)/bench

format:
	find include platform profile runtime snapshot tools tests bench fuzz -name '*.[ch]' -o -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
