# Entry points. Both `run` and `test` install the Debian packages first, so a
# fresh Debian 12 machine needs nothing else.
JOBS ?= $(shell nproc)
# What `make run` starts: the sensor, in the foreground.
ARGS ?= sensor
# The plain local API of `make run`: loopback only (no key configured), so
# `curl http://127.0.0.1:8089/api/v1/summary` shows what it measures. Empty
# leaves it to the configuration.
QEL_LOCAL_API_PORT ?= 8089
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/qel-ccache

RELEASE_DIR := build/release
CHECKED_DIR := build/checked
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz

# Seconds each fuzz target runs in `make fuzz-run`.
FUZZ_SECONDS ?= 30

.PHONY: deps run build test checked layers stress release-test tsan bench fuzz fuzz-run format clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target qel

run: build
	QEL_LOCAL_API_PORT=$(QEL_LOCAL_API_PORT) $(RELEASE_DIR)/src/cli/qel $(ARGS)

checked: deps
	cmake -S . -B $(CHECKED_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Checked -DCMAKE_CXX_FLAGS_CHECKED="-O0 -g1" -DCMAKE_C_FLAGS_CHECKED="-O0 -g1" -DQEL_SANITIZE=ON
	cmake --build $(CHECKED_DIR) -j $(JOBS)

# Dependencies point down the subsystem order (ARCHITECTURE.md).
layers:
	scripts/check-layers

test: layers checked
	cd $(CHECKED_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under load: three rounds at twice the core count beside a
# CPU hog (scripts/stress).
stress: layers checked
	scripts/stress $(CHECKED_DIR)

# The suite in the Release build (-O2, no sanitizers): timing and optimiser
# differences that the checked build hides.
RELEASE_TEST_DIR := build/release-test
release-test: deps
	cmake -S . -B $(RELEASE_TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build $(RELEASE_TEST_DIR) -j $(JOBS)
	cd $(RELEASE_TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The concurrency-heavy test programs (label "tsan") under ThreadSanitizer;
# only those programs are built.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Checked -DCMAKE_CXX_FLAGS_CHECKED="-O1 -g1" -DQEL_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $$(scripts/tsan-targets)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	for b in $(BENCH_DIR)/bench/*_bench; do $$b; done
	scripts/footprint $(BENCH_DIR)/src/cli/qel

# Fuzz targets (see fuzz/CMakeLists.txt): g++, since Debian's clang 14 has no
# std::expected with libstdc++ 12; each target carries its own driver.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Checked -DCMAKE_CXX_FLAGS_CHECKED="-O1 -g -Wno-error=maybe-uninitialized" \
	  -DQEL_BUILD_TESTS=OFF -DQEL_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target qel_fuzz

# Each fuzz target for FUZZ_SECONDS over its seeds; a crash fails the run.
fuzz-run: fuzz
	$(FUZZ_DIR)/fuzz/gob_decode_fuzz -max_total_time=$(FUZZ_SECONDS) tests/shared/fixtures/gob
	$(FUZZ_DIR)/fuzz/json_parse_fuzz -max_total_time=$(FUZZ_SECONDS) tests/foundation/fixtures/json
	$(FUZZ_DIR)/fuzz/record_decode_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/record_lines
	$(FUZZ_DIR)/fuzz/wifi_parse_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/wifi
	$(FUZZ_DIR)/fuzz/api_router_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/api_router
	$(FUZZ_DIR)/fuzz/http_request_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/http_request
	$(FUZZ_DIR)/fuzz/quic_server_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/quic
	$(FUZZ_DIR)/fuzz/token_parse_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/token
	$(FUZZ_DIR)/fuzz/mcp_request_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/mcp
	$(FUZZ_DIR)/fuzz/farlink_request_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/farlink_request
	$(FUZZ_DIR)/fuzz/sensorapi_h3_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/seeds/sensorapi_h3

format:
	find src tests bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
