# Two entry points for a new user: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build test-asan test-tsan thread-safety fuzz spelling format format-check tidy clean package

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

# The core and the tools built by clang with every lock annotation checked (no tests run).
thread-safety: deps
	cmake --preset thread-safety
	cmake --build --preset thread-safety -j$(JOBS)

# The libFuzzer targets (fuzz/) over their corpus and regression inputs, then
# FUZZ_SECONDS of fresh inputs each (or, with FUZZ_SECONDS=fixed, the counts in
# fuzz/fixed-runs from seed 1), under ASan and UBSan.
FUZZ_SECONDS ?= 30
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j$(JOBS)
	scripts/fuzz build-fuzz/fuzz $(FUZZ_SECONDS)

# Spelling of everything git knows of (.codespellrc lists the Czech words it must leave alone).
spelling:
	git ls-files -z | xargs -0 codespell

CLANG_FORMAT ?= clang-format-14
CLANG_TIDY ?= clang-tidy-14
# The C++ files git knows of; the formatter and the checks see nothing else.
FORMAT_FILES = git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' \
	'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'board-kit/*.c' 'board-kit/*.h' 'board-kit/*.cpp'
# The core: everything but the windows, and the tools built on it.
TIDY_FILES = git ls-files -z -- 'src/*.cpp' 'tools/*.cpp' ':!src/ui/*'

# Rewrites every file in the style of .clang-format.
format:
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) -i

# Fails, naming the places, when a file is not formatted as .clang-format says.
format-check:
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) --dry-run -Werror

# The checks of .clang-tidy over the core; needs $(BUILD)/compile_commands.json.
tidy:
	test -f $(BUILD)/compile_commands.json || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(TIDY_FILES) | xargs -0 -n1 -P$(JOBS) $(CLANG_TIDY) -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) build-asan build-tsan build-release build-thread-safety build-fuzz
