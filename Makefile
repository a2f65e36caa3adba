# make run: install what is missing, build, start the local platform and RTMP
#           server, and run the studio against them.
# make test: install what is missing, check that includes follow the order
#            of the folders, build, and run the test suite.
# make check-layers: only that check (scripts/check-layers.py).
# make test-asan: the same suite built with AddressSanitizer and UBSan, in
#                 its own build folder (ASAN_BUILD_DIR, build-asan by default).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
ASAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps build run test check-layers test-asan bench bench-updater clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the studio needs to run (the programs, our libobs modules, the
# data); the tests are built by make test.
run: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) --target programs -j $(JOBS)
	scripts/run.sh $(BUILD_DIR)

check-layers:
	scripts/check-layers.py

test: check-layers build
	scripts/test.sh $(BUILD_DIR)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZENTA_SANITIZE=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	scripts/test-asan.sh $(ASAN_BUILD_DIR)

# make bench: the streaming benchmark (our types and the whole studio against
# the ffmpeg command line doing the same jobs); BENCH_SECONDS=60 and
# BENCH_RUNS=3 by default, about half an hour. BENCH_LOAD=1: only the class
# live and recorded beside stress-ng loading every core, its timestamps and
# lengths against the wall time checked.
bench: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) --target zenta_stream_bench zenta_studio_bench -j $(JOBS)
	bench/run.sh $(BUILD_DIR)

# make bench-updater: a 20-file, 500 MB update step over loopback (download,
# verify, install) against sha1sum + cp of the same files, three runs.
bench-updater: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) --target zenta_updater_bench -j $(JOBS)
	bench/updater_run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
