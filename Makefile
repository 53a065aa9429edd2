# Front door: `make run` starts the virtual board, `make test` builds everything and runs
# every test. Both install missing Debian packages first (scripts/deps.sh). `make help`
# lists the targets: each one's `##` comment on its rule line is its entry.
JOBS ?= $(shell nproc)
# The builds' own makes name no directories: every path they print is already whole.
MAKEFLAGS += --no-print-directory
HOST_DIR := build/host
FW_DIR := build/stm32f446
RELEASE_DIR := build/release
VBOARD := $(RELEASE_DIR)/sim/vboard/vboard

.PHONY: all help deps host release firmware run test flash format clean fuzz install

all: host firmware ## the host build (tests, tools) and the chip image

help: ## this list
	@sed -n 's/^\([a-z0-9-]*\):.*## \(.*\)/  make \1|\2/p' $(firstword $(MAKEFILE_LIST)) | \
		awk -F'|' '{ printf "%-18s %s\n", $$1, $$2 }'
	@echo "Variables: JOBS=N (parallel jobs, default all cores), ARGS='...' (vboard's options"
	@echo "  for make run), CPU=emu, GDB_ARGS, PREFIX, PORT, FLASH=1, FUZZ_SECONDS, BENCH_ARGS"

deps: ## install the Debian packages the build needs, only those missing
	scripts/deps.sh

host: deps ## the sanitized host build: the board, the tools, every test (build/host)
	cmake --preset host
	cmake --build --preset host -j$(JOBS)

firmware: deps ## the chip image: build/stm32f446/firmware.{elf,bin,hex,map}
	cmake --preset stm32f446
	cmake --build --preset stm32f446 -j$(JOBS)

# The optimized host build, without sanitizers: what a person runs and what the benchmarks
# measure. `make run` builds only the programs; `make release` builds every target.
release: deps ## the optimized host build, every target (build/release)
	cmake --preset release
	cmake --build --preset release -j$(JOBS)

# CPU=emu runs the chip image under the emulated core instead of the host build.
CPU ?= native
# The board's page is served on WEB (0: a free port; the URL is printed beside the pty).
WEB ?= 0
run: deps $(if $(filter emu,$(CPU)),firmware) ## start the virtual board and its page (ARGS=..., CPU=emu, WEB=PORT)
	cmake --preset release
	cmake --build --preset release -j$(JOBS) --target vboard rtcctl
	$(VBOARD) --cpu $(CPU) --web $(WEB) $(ARGS)

# A screenshot of the board's page from a real run, for the README (headless Chromium).
.PHONY: screenshot
screenshot: deps ## the README's picture of the board's page, from a real run
	cmake --preset release
	cmake --build --preset release -j$(JOBS) --target vboard
	/usr/bin/python3 scripts/page_screenshot.py $(VBOARD) docs/vboard-page.png

# The host tests include the checks on the chip image, so the image comes first.
test: host firmware ## build everything and run every test (ctest)
	ctest --preset host -j$(JOBS)

# Every fuzz target at once, FUZZ_SECONDS each (unset: until Ctrl-C), then each one's
# libFuzzer summary. The targets need clang; with GCC as the host compiler they are built
# in a clang build of their own (build/host/fuzz-clang).
fuzz: host ## every fuzz target (FUZZ_SECONDS each, else until Ctrl-C)
	cmake --build --preset host --target fuzz_targets
	tests/fuzz/run_all.sh $$(test -d $(HOST_DIR)/fuzz-clang && echo $(HOST_DIR)/fuzz-clang || echo $(HOST_DIR))/tests/fuzz

flash: firmware ## write the image to a board on an ST-LINK (installs stlink-tools if missing)
	scripts/deps.sh --flash
	scripts/flash.sh $(FW_DIR)/firmware.bin $(FW_DIR)/firmware.elf

format: ## clang-format every source
	git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' | xargs -0 -r clang-format -i

clean: ## remove build/
	rm -rf build

# `make bench`: the image's size, the emulated chip's instruction counts and line timing,
# both boards' speed, in one table (build/bench/results.{json,md}, the README's Bench
# section). The boards are the optimised host build, without sanitizers.
BENCH_PYTHON := $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)
.PHONY: bench
bench: deps firmware ## the bench table: image size, emulated counts, board speed
	cmake --preset release
	cmake --build --preset release -j$(JOBS) --target vboard bench_emu bench_calendar board_speed
	$(BENCH_PYTHON) bench/bench.py $(BENCH_ARGS) .

# Static checks: clang-tidy (.clang-tidy) and cppcheck over app/ platform/ Core/ sim/ tools/
# with the flags of both builds; `make test` runs the same as the ctest lint.StaticChecks.
.PHONY: lint
lint: deps ## clang-tidy and cppcheck over every source (make test checks what changed)
	cmake --preset host >/dev/null
	cmake --preset stm32f446 >/dev/null
	scripts/lint.py -j$(JOBS)

# The wire suite against a board on PORT: a flashed board's ST-LINK serial port, or
# vboard's pty. FLASH=1 writes the image first, so the start-up tests run too.
PORT ?= /dev/ttyACM0
WIRE_PYTHON := $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)
.PHONY: test-board
test-board: deps ## the wire suite against a board on PORT (FLASH=1 flashes it first)
	cmake --preset host >/dev/null
	cmake --build --preset host -j$(JOBS) --target rtcctl
	$(if $(filter 1,$(FLASH)),$(MAKE) flash)
	$(WIRE_PYTHON) tests/wire/wire_suite.py --port $(PORT) \
		--rtcctl $(HOST_DIR)/tools/rtcctl/rtcctl $(if $(filter 1,$(FLASH)),--fresh) -v

# Line and branch coverage of the host tests over app/ platform/ tools/ (gcovr), in a build
# of its own: tables and a summary here, pages in build/coverage/html/index.html.
.PHONY: coverage
coverage: deps firmware ## line and branch coverage of the host tests
	scripts/coverage.sh build/coverage $(JOBS)

# The chip image under gdb-multiarch: the emulated board holds the core at the reset vector
# until gdb continues (scripts/debug.sh; GDB_ARGS go to gdb).
.PHONY: debug
# DEBUG_VBOARD: another board program (the tests take the host build's).
DEBUG_VBOARD ?= $(VBOARD)
debug: deps firmware ## the chip image under gdb on the emulated board
	$(if $(filter $(VBOARD),$(DEBUG_VBOARD)),cmake --preset release >/dev/null)
	$(if $(filter $(VBOARD),$(DEBUG_VBOARD)),cmake --build --preset release -j$(JOBS) --target vboard rtcctl)
	scripts/debug.sh $(DEBUG_VBOARD) $(FW_DIR)/firmware.elf $(GDB_ARGS)

# The host side cross-built for arm64 Linux (build/arm64) with Debian's aarch64 compiler
# and the arm64 libraries (scripts/cross-deps.sh installs them beside the machine's
# own), then its tests under qemu-user. Without sanitizers: they do not run under qemu-user.
# Tests that start a built program themselves (the scripts, rtcctl's tests that start rtcctl
# and vboard) are left out, as the arm64 test preset says: without binfmt_misc the kernel
# cannot start an arm64 program. Not part of `make test`: the cross build is a second full
# build of the host side, longer than the tests it adds are worth on every run.
.PHONY: cross-arm64
cross-arm64: deps firmware ## the host side for arm64, and its tests under qemu (build/arm64)
	scripts/cross-deps.sh arm64
	cmake --preset arm64
	cmake --build --preset arm64 -j$(JOBS)
	ctest --preset arm64 -j$(JOBS)

# The host side cross-built for 32-bit x86 Linux (build/i386) with Debian's i686 compiler and
# the i386 libraries (scripts/cross-deps.sh i386), sanitizers on as in build/host. An amd64
# kernel runs i386 programs itself, so every test runs, those that start programs included.
# Not part of `make test`, for the same reason as cross-arm64.
.PHONY: cross-i386
cross-i386: deps firmware ## the host side for 32-bit x86, and every test on it (build/i386)
	scripts/cross-deps.sh i386
	cmake --preset i386
	cmake --build --preset i386 -j$(JOBS)
	ctest --preset i386 -j$(JOBS)

# `make install PREFIX=DIR`: vboard and rtcctl, optimized, into DIR/bin, and the board's page
# into DIR/share/vboard/page (vboard still runs this repository's
# build/stm32f446/firmware.elf by default under --cpu emu).
PREFIX ?= /usr/local
install: deps ## vboard and rtcctl into PREFIX/bin, the page into PREFIX/share (default /usr/local)
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target vboard rtcctl
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX) --component programs

# `make readme`: the README's transcripts (make debug, make run, rtcctl, the console) from
# real runs of the optimized programs; the ctest readme.TranscriptsStillWork checks them.
.PHONY: readme
readme: deps firmware ## rewrite the README's transcripts from real runs
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target vboard rtcctl
	$(WIRE_PYTHON) scripts/transcripts.py --vboard $(VBOARD) \
		--rtcctl $(RELEASE_DIR)/tools/rtcctl/rtcctl --elf $(FW_DIR)/firmware.elf README.md
