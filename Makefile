# The two commands of the README:
#   make run   installs what is missing, builds, and starts the program
#   make test  installs what is missing, builds, and runs every test suite
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_FLAGS ?=

# Ninja schedules every unit across the libraries (the Makefile generator
# waits for each library before starting the next); ccache makes a rebuild of
# an unchanged unit, in any of the four trees or a second clone, a copy.
GENERATOR := -G Ninja
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A tree first made by another generator is made anew (CMake refuses to switch).
configure = @if [ -f $(1)/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$$' $(1)/CMakeCache.txt; then \
	  rm -rf $(1); fi; cmake -S . -B $(1) $(GENERATOR) $(LAUNCHER) $(2) $(CMAKE_FLAGS) > /dev/null

# The test-only trees keep line tables, enough for a sanitizer's or a
# debugger's stack, and not the full debug information that costs them a
# large part of their compile time.
LINES_ONLY := -DCMAKE_CXX_FLAGS_DEBUG=-g1 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

.PHONY: run test deps build build-asan build-tsan build-fuzz trees

deps:
	@bash scripts/install-deps

build: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-program

build-asan: deps
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_SANITIZE=ON -DQUILLFEN_DESKTOP=OFF $(LINES_ONLY))
	@cmake --build build-asan -j $(JOBS) --target unit_tests quillfen-bridge

build-tsan: deps
	$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_SANITIZE_THREAD=ON -DQUILLFEN_DESKTOP=OFF $(LINES_ONLY))
	@cmake --build build-tsan -j $(JOBS) --target unit_tests quillfen-bridge

build-fuzz: deps
	$(call configure,build-fuzz,-DQUILLFEN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 $(LINES_ONLY))
	@cmake --build build-fuzz -j $(JOBS)

# The four trees are built side by side: each one's links and its slowest
# units then overlap the others' compiling.
trees: deps
	@$(MAKE) --no-print-directory -j 4 build build-asan build-tsan build-fuzz

test: trees
	@scripts/run-tests
