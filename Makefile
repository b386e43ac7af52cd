# Two entry points for a new user: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build test-asan test-tsan clean package

run: build
	./$(BUILD)/bin/fpga-komunikace

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# The Debian package (CPack) in $(BUILD): fpga-komunikace_<version>-1_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# The core and its tests under sanitizers (no window: fast).
test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS) --timeout 600

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j$(JOBS)
	ctest --preset tsan -j$(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) build-asan build-tsan build-release
