# The two set-up commands: `make demo` and `make test`.
JOBS      ?= 2
BUILD     ?= build
GEN       := -G Ninja
REL_DIR   := $(BUILD)/release
ASAN_DIR  := $(BUILD)/asan

.PHONY: all deps release asan test test-release test-asan demo bench fuzz tsan format clean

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

# Every test runs twice: in the optimised build and under AddressSanitizer + UBSan.
test: test-release test-asan

demo: release
	./scripts/demo.sh $(REL_DIR)

bench: deps
	cmake $(GEN) -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DTSC_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	./scripts/bench.sh $(BUILD)/bench

format:
	find include platform profile runtime snapshot tools tests bench fuzz -name '*.[ch]' -o -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
