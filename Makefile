# Thin entry points over CMake; see README.md.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan
CROSS_BUILD ?= build-aarch64
CROSS_BOARD_BUILD ?= build-aarch64-board
CROSS_LINK_BUILD ?= build-aarch64-linkcheck
CROSS_TOOLCHAIN ?= cmake/toolchain-aarch64.cmake
CROSS_ARCH ?= arm64
CROSS_CXX ?= aarch64-linux-gnu-g++
# Under emulation the tests that start the native binary, a browser or other real programs of
# the target are left out (see docs/deployment.md).
CROSS_EXCLUDE ?= ^(system|system-ejabberd|camera)$$
# For cross-board: the board maker's library, copied from the board.
WIRINGPI_LIBRARY ?=

.PHONY: all deps cross-deps build check demo bench test test-systemd san test-san test-repeat test-tsan test-cross test-cross-armhf cross cross-board \
        cross-link-check package package-board package-cross clean help

all: build ## the same as build

# Each target's line in the help is the "## ..." after its prerequisites.
help: ## lists the targets, one line each
	@awk -F ':.*## ' '/^[a-z][a-z-]*:.*## / { printf "  %-18s %s\n", $$1, $$2 }' $(firstword $(MAKEFILE_LIST))

deps: ## installs the Debian packages that are missing (scripts/install-deps)
	@scripts/install-deps

cross-deps: ## adds the cross compiler, emulator and target packages (scripts/install-cross-deps)
	@scripts/install-cross-deps $(CROSS_ARCH)

build: deps ## the plain build: build/rcunit on the simulated board
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The edit-test loop: the plain build, then every test but the slow kinds (the real binary's system
# tests on either broker, systemd, the camera page's browser, the software-timed extras), about a
# minute on two cores after one build; `make test` runs them all.
CHECK_EXCLUDE ?= ^(system|system-ejabberd|systemd|camera|extras)$$
check: build ## the plain build and the fast tests (under 3 min on two cores after one build)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -LE '$(CHECK_EXCLUDE)'

demo: build ## drives a simulated car through a private broker and shows what it does
	tools/demo $(BUILD)/rcunit

# Figures, not tests (about 100 s): a private mosquitto, the unit beside a bare subscriber, then the
# command path in process; prints one table (see docs/performance.md). Options through BENCH_ARGS, e.g.
#   make bench BENCH_ARGS='--idle-seconds 10'
BENCH_ARGS ?=
bench: deps ## the benchmark (about 100 s, not a test): one table of figures
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRCUNIT_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target rcunit rcunit_bench
	$(BUILD)/bench/rcunit_bench --unit $(BUILD)/rcunit $(BENCH_ARGS)

# Figures of a fleet (about 70 s at the default 250 units): each unit its own process of
# build/rcunit, one private mosquitto, a drive command to each every 100 ms for a minute; exits 3
# when a command was lost or a unit came to rest while its commands flowed (see docs/performance.md), e.g.
#   make bench-fleet BENCH_FLEET_ARGS='--units 50 --seconds 20'
BENCH_FLEET_ARGS ?=
.PHONY: bench-fleet
bench-fleet: deps ## the fleet benchmark (about 70 s): 250 units by default, one broker
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRCUNIT_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target rcunit rcunit_bench_fleet
	$(BUILD)/bench/rcunit_bench_fleet --unit $(BUILD)/rcunit $(BENCH_FLEET_ARGS)

# Figures of the operator's path (about 30 s): headless Chromium presses ArrowUp on the unit's
# view of the console 1,000 times; from the page's keydown handler to the throttle pin's change,
# beside the page's WebSocket round trip to the bridge (see docs/performance.md), e.g.
#   make bench-console BENCH_CONSOLE_ARGS='--presses 1000'
BENCH_CONSOLE_ARGS ?=
.PHONY: bench-console
bench-console: deps ## the console benchmark (about 30 s): a key press in the page to the unit's pin
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target rcunit
	$(CONSOLE_PYTHON) bench/page_to_pin.py --unit $(abspath $(BUILD))/rcunit $(BENCH_CONSOLE_ARGS)

# Figures past one machine (not a test; needs root, as the ejabberd tests): N light MQTT sessions
# from one process over 127.0.0.2.. against a two-node ejabberd cluster on loopback, then node b
# SIGKILLed (see docs/performance.md), e.g.
#   make bench-sessions BENCH_SESSIONS_ARGS='--sessions 50000'
BENCH_SESSIONS_ARGS ?=
.PHONY: bench-sessions
bench-sessions: deps ## the sessions benchmark: 1,000 MQTT sessions by default on a two-node ejabberd cluster
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRCUNIT_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target rcunit_bench_sessions
	$(BUILD)/bench/rcunit_bench_sessions $(BENCH_SESSIONS_ARGS)

# Builds from nothing and runs every stage: the plain build (build/rcunit), its package under a
# real systemd in a container, the sanitizer build that runs every test, the unit-test programs
# twice over in one process, the ThreadSanitizer build that runs every test again (the system
# tests against its binary), the fuzz targets' regression run, the console's tests, and the
# build for the board's processor with its tests under emulation. A failed stage does not stop
# the ones after it; the summary at the end lists what failed, and the exit status is non-zero
# if anything did.
TEST_STAGES ?= build test-systemd test-san test-repeat test-tsan test-fuzz test-console test-cross
test: deps ## builds from nothing and runs every test stage (TEST_STAGES)
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(CROSS_BUILD) $(CROSS_BOARD_BUILD) $(CROSS_LINK_BUILD) $(BOARD_BUILD) $(FUZZ_TEST_BUILD)
	@MAKE="$(MAKE)" FAILED_TESTS_IN="$(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(CROSS_BUILD)" scripts/run-stages $(TEST_STAGES)

# The plain build's package installed in a Debian root and booted with systemd-nspawn (tests/systemd,
# see docs/development.md): the service's start, its watchdog, its stop. The root is made once per
# build directory (about a minute); each test boots a copy. Needs root; skips, saying why, without.
test-systemd: build ## the package under a real systemd in a container (the plain build)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L '^systemd$$'

san: ## the AddressSanitizer + UndefinedBehaviorSanitizer build (build-san/)
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRCUNIT_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-san: san ## every test in the sanitizer build
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The unit-test programs of the sanitizer build with --gtest_repeat=2: no test may depend on a
# fresh process.
test-repeat: san ## the sanitizer build's test programs twice over in one process
	scripts/repeat-tests $(SAN_BUILD)

# Everything again under ThreadSanitizer: the threaded modules, and the program itself through
# the system tests (a report on its standard error fails the test).
test-tsan: ## the ThreadSanitizer build (build-tsan/) and every test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRCUNIT_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The libFuzzer targets (fuzz/, clang-14 with ASan and UBSan; see docs/development.md). `make fuzz` runs
# each for FUZZ_SECONDS and keeps what it finds in fuzz/crashes/<target>/; test-fuzz replays the
# seeds and every kept crash file, then runs each target for 20 s. Each in a build of its own.
FUZZ_BUILD ?= build-fuzz
FUZZ_TEST_BUILD ?= build-fuzz-test
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= command config_reply identity sequence settings zlog_conf
FUZZ_CMAKE = cmake -S fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14
.PHONY: fuzz test-fuzz clean-fuzz

fuzz: deps ## runs each fuzz target for FUZZ_SECONDS, keeps what it finds in fuzz/crashes/
	$(FUZZ_CMAKE) -B $(FUZZ_BUILD) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_TARGETS="$(FUZZ_TARGETS)" fuzz/run fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: ## replays the fuzz seeds and kept crashes, then each target for 20 s
	$(FUZZ_CMAKE) -B $(FUZZ_TEST_BUILD) >/dev/null
	cmake --build $(FUZZ_TEST_BUILD) -j $(JOBS)
	FUZZ_TARGETS="$(FUZZ_TARGETS)" fuzz/run test $(FUZZ_TEST_BUILD) 20

clean: clean-fuzz
clean-fuzz: ## removes the fuzz builds
	rm -rf $(FUZZ_BUILD) $(FUZZ_TEST_BUILD)

# The operator console (console/, see docs/console.md): the bridge between the broker and the page in
# the browser. `make console` runs it with console/console.conf and prints the page's address;
# `make demo-console` runs a private broker, a simulated car and the console until Ctrl-C;
# test-console runs its tests against mosquitto, $(BUILD)/rcunit and headless Chromium.
CONSOLE_PYTHON ?= /usr/bin/python3
.PHONY: console demo-console test-console

console: deps ## the operator console with console/console.conf; prints its address
	$(CONSOLE_PYTHON) console/rcconsole.py

demo-console: build ## a private broker, a simulated car and the console, until Ctrl-C
	tools/demo --console $(BUILD)/rcunit

test-console: build ## the operator console's and the rollout tool's tests (mosquitto, build/rcunit, headless Chromium, PostgreSQL)
	cd console && RCUNIT_BINARY=$(abspath $(BUILD))/rcunit RCUNIT_CONSOLE_SCREENSHOTS=$(abspath $(BUILD))/console-screenshots \
	  $(CONSOLE_PYTHON) -m unittest -v test_console test_store
	cd tools && RCUNIT_BINARY=$(abspath $(BUILD))/rcunit $(CONSOLE_PYTHON) -m unittest -v test_rollout

# The program and its tests for the board's processor; the tests run under user-mode emulation.
cross: cross-deps ## the program and its tests for aarch64 (build-aarch64/)
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CROSS_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(CROSS_BUILD) -j $(JOBS)

test-cross: cross cross-link-check ## the aarch64 build, the board link check, the tests under emulation
	cd $(CROSS_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -LE '$(CROSS_EXCLUDE)'

# The same for 32-bit ARM boards.
test-cross-armhf: ## the same as test-cross for 32-bit ARM (build-armhf/)
	$(MAKE) test-cross CROSS_TOOLCHAIN=cmake/toolchain-armhf.cmake CROSS_ARCH=armhf CROSS_CXX=arm-linux-gnueabihf-g++ \
	  CROSS_BUILD=build-armhf CROSS_BOARD_BUILD=build-armhf-board CROSS_LINK_BUILD=build-armhf-linkcheck

# The board configuration for the board's processor, linked against a stand-in for the board's
# library: proves that it builds and that nothing above the board layer needs the simulation.
# Its own build directory, so that it never overwrites a real board build.
cross-link-check: cross-deps ## links the board configuration against a stand-in GPIO library
	mkdir -p $(CROSS_LINK_BUILD)/stand-in
	$(CROSS_CXX) -std=c++17 -Wall -Wextra -Werror -shared -fPIC -Wl,-soname,libwiringPi.so -Isrc \
	  -o $(CROSS_LINK_BUILD)/stand-in/libwiringPi.so packaging/board-link/stand_in_wiringpi.cpp
	$(MAKE) cross-board CROSS_BOARD_BUILD=$(CROSS_LINK_BUILD) PACKAGE_BOARD=no \
	  WIRINGPI_LIBRARY=$(abspath $(CROSS_LINK_BUILD)/stand-in/libwiringPi.so)

# The real unit's program and package for the board's processor, built here:
#   make cross-board WIRINGPI_LIBRARY=/path/to/libwiringPi.so
PACKAGE_BOARD ?= yes
cross-board: cross-deps ## the real unit's program and package for aarch64 (WIRINGPI_LIBRARY=...)
	cmake -S . -B $(CROSS_BOARD_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CROSS_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRCUNIT_BOARD=board -DWIRINGPI_LIBRARY=$(WIRINGPI_LIBRARY) >/dev/null
	cmake --build $(CROSS_BOARD_BUILD) -j $(JOBS)
	if [ "$(PACKAGE_BOARD)" = yes ]; then cd $(CROSS_BOARD_BUILD) && cpack -G DEB; fi

# On the board itself: the program for the board's GPIO library and its package
# (build-board/rcunit_<version>_<arch>.deb). Needs only the build packages (see docs/deployment.md).
BOARD_BUILD ?= build-board
package-board: ## on the board: the program for its GPIO library and its package
	cmake -S . -B $(BOARD_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRCUNIT_BOARD=board >/dev/null
	cmake --build $(BOARD_BUILD) -j $(JOBS)
	cd $(BOARD_BUILD) && cpack -G DEB

# The Debian package of the native build (build/rcunit_<version>_<arch>.deb).
package: build ## the Debian package of the native build (simulated board)
	cd $(BUILD) && cpack -G DEB

# The Debian package of the cross build (simulated board: for trying the package on ARM).
package-cross: cross ## the Debian package of the aarch64 simulated-board build
	cd $(CROSS_BUILD) && cpack -G DEB

clean: ## removes the build directories, the fuzz builds too
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(CROSS_BUILD) $(CROSS_BOARD_BUILD) $(CROSS_LINK_BUILD) $(BOARD_BUILD)
