# The two commands of the README:
#   make run   installs what is missing, builds, and starts the program
#   make test  installs what is missing, builds, and runs every test suite
# (`make run` installs what building and running need, `make test` what the
# tests need too), and the installation:
#   make install [PREFIX=/usr/local] [DESTDIR=staging folder]
#   make uninstall   removes what `make install` wrote from this tree
#   make package     the Debian package, in build/package/
JOBS ?= $(shell nproc)
BUILD := build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

# Ninja schedules every unit across the libraries (the Makefile generator
# waits for each library before starting the next); ccache makes a rebuild of
# an unchanged unit, in any of the three trees or a second clone, a copy.
GENERATOR := -G Ninja
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A tree is made anew when it was configured with other arguments (another
# generator or compiler, which CMake refuses or half-applies to an existing
# cache); the arguments a tree was made with are kept beside its cache.
configure = @args='$(GENERATOR) $(LAUNCHER) $(2) $(CMAKE_FLAGS)'; \
	if [ -f $(1)/CMakeCache.txt ] && [ "$$(cat $(1)/configured-with 2>/dev/null)" != "$$args" ]; then \
	  rm -rf $(1); fi; eval cmake -S . -B $(1) $$args > /dev/null && echo "$$args" > $(1)/configured-with

# The test-only trees keep line tables, enough for a sanitizer's or a
# debugger's stack, and not the full debug information that costs them a
# large part of their compile time; they are optimised as the sanitizers'
# own guides advise (-O1), which compiles faster than -O2 and runs the
# sanitized suites several times faster than -O0.
SANITIZED := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

.PHONY: run test deps test-deps package-deps build install uninstall package build-asan build-tsan trees

deps:
	@bash scripts/install-deps

test-deps:
	@bash scripts/install-deps --tests

package-deps:
	@bash scripts/install-deps --package

build: deps
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-program

# The program and its files under PREFIX (see the README's Installation);
# DESTDIR stages them for a package, the program still naming PREFIX.
# The folders the installation made and the files it wrote are kept in
# $(BUILD)/installed/, which `make uninstall` reads (scripts/install-program).
install: build
	@DESTDIR="$(DESTDIR)" scripts/install-program install $(BUILD) "$(PREFIX)" $(BUILD)/installed

uninstall:
	@scripts/install-program uninstall $(BUILD)/installed

# The Debian package of what `make install` installs, under /usr (see
# cmake/package.cmake), and its debug symbols beside it (scripts/make-package).
package: build package-deps
	@scripts/make-package $(BUILD) $(BUILD)/package

# AddressSanitizer and UBSan with clang and libc++, and the fuzz targets
# (libFuzzer) in the same tree, on the same libraries.
build-asan: test-deps
	$(call configure,build-asan,$(SANITIZED) -DQUILLFEN_SANITIZE=ON -DQUILLFEN_FUZZ=ON -DQUILLFEN_DESKTOP=OFF -DCMAKE_CXX_COMPILER=clang++-16)
	@cmake --build build-asan -j $(JOBS) --target unit_tests quillfen-bridge fuzz_settings_text fuzz_arguments fuzz_commands \
	  fuzz_crypt_header fuzz_zip_extract

build-tsan: test-deps
	$(call configure,build-tsan,$(SANITIZED) -DQUILLFEN_SANITIZE_THREAD=ON -DQUILLFEN_DESKTOP=OFF)
	@cmake --build build-tsan -j $(JOBS) --target unit_tests quillfen-bridge

# The three trees are built side by side: each one's links and its slowest
# units then overlap the others' compiling.
trees: test-deps
	@$(MAKE) --no-print-directory -j 3 build build-asan build-tsan

# Builds the three trees and runs their suites, each group as soon as its
# tree is built (see scripts/run-tests).
test: test-deps
	@scripts/run-tests
