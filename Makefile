# Thin entry points over CMake; see README.md.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan

.PHONY: all deps build demo test test-san test-tsan clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	tools/demo $(BUILD)/rcunit

# Builds from nothing: the plain build (build/rcunit) and the sanitizer build that runs every test.
test: deps
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
	$(MAKE) build
	$(MAKE) test-san
	$(MAKE) test-tsan

test-san:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRCUNIT_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The threaded modules again under ThreadSanitizer.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRCUNIT_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_extras test_supervision
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -L 'extras|supervision'

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
