# Brovik Tarvel Server: set-up, build, tests, demo, benchmarks.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
GENERATOR  := -G Ninja

.PHONY: all deps build build-asan test test-asan check windows check-windows windows-installer check-format check-layers demo bench bench-large soak powercut fuzz package clean format screenshots

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTARVEL_SANITIZE=ON

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DTARVEL_FUZZ=ON

$(WINDOWS_BUILD)/build.ninja:
	cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

check: deps
	$(MAKE) check-format
	$(MAKE) check-layers
	$(MAKE) test
	$(MAKE) test-asan

# Every tracked C++ file as clang-format (the repo's .clang-format) writes it.
check-format:
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp') || \
	  { echo "check-format: run 'make format' and commit the result"; exit 1; }

check-layers:
	@scripts/check-layers

# The Windows build with MinGW-w64, and its tests under Wine in a private prefix.
windows: deps $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The installer, built with the program by `make windows`.
windows-installer: windows
	@ls $(WINDOWS_BUILD)/installer/Brovik-Tarvel-Server-Setup-v*.exe 2>/dev/null || \
	  { echo "windows-installer: brovik-tarvel-server.exe is not built for Windows yet, so there is no installer"; exit 1; }

# The reference backend runs natively on the host, from the Linux build.
check-windows: windows $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target brovik-archive-standin
	scripts/check-windows $(WINDOWS_BUILD) $(BUILD)/tools/archive-standin/brovik-archive-standin

demo: deps build
	@scripts/demo $(BUILD)

bench: deps build
	cmake --build $(BUILD) -j $(JOBS) --target tarvel-bench tarvel-move-baseline tarvel-manager-bench
	TARVEL_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD)) $(BUILD)/bench/tarvel-bench
	$(BUILD)/bench/tarvel-manager-bench

# A storm of kills of a real client service while documents flow; not part of CI.
soak: deps build
	cmake --build $(BUILD) -j $(JOBS) --target tarvel-soak
	$(BUILD)/bench/tarvel-soak

# Power cuts of a console engine's loop-mounted disk, then the same with SIGKILL; needs
# root (it says so and passes without); not part of CI. The trap unmounts what a
# crashed run left.
powercut: deps build
	cmake --build $(BUILD) -j $(JOBS) --target tarvel-powercut
	@work=$$(mktemp -d /tmp/tarvel-powercut-XXXXXX); \
	  trap 'scripts/release-loop-disks "$$work"; rm -rf --one-file-system "$$work"' EXIT; \
	  $(BUILD)/bench/tarvel-powercut "$$work"

# Every libFuzzer target for FUZZ_SECONDS, JOBS at a time, from its seeds in fuzz/corpus.
fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# The figures of a million waiting files: a quarter of an hour, several GiB of disk.
bench-large: deps build
	cmake --build $(BUILD) -j $(JOBS) --target tarvel-bench tarvel-move-baseline
	$(BUILD)/bench/tarvel-bench --large

# PNGs of the Server Manager's windows, grabbed off screen, in $(BUILD)/screenshots.
screenshots: deps build
	cmake --build $(BUILD) -j $(JOBS) --target tarvel-manager-screenshots
	$(BUILD)/tests/tarvel-manager-screenshots $(BUILD)/screenshots

package: deps build
	@scripts/build-package $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
