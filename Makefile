# The two commands of the README:
#   make run   installs what is missing, builds, and starts the program
#   make test  installs what is missing, builds, and runs every test suite
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_FLAGS ?=

.PHONY: run test deps build build-asan build-tsan build-fuzz test-unit test-asan test-fuzz

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-program

build-asan: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_SANITIZE=ON -DQUILLFEN_DESKTOP=OFF > /dev/null
	@cmake --build build-asan -j $(JOBS) --target unit_tests quillfen-bridge

build-tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_SANITIZE_THREAD=ON -DQUILLFEN_DESKTOP=OFF > /dev/null
	@cmake --build build-tsan -j $(JOBS) --target unit_tests quillfen-bridge

build-fuzz: deps
	@cmake -S . -B build-fuzz -DQUILLFEN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 > /dev/null
	@cmake --build build-fuzz -j $(JOBS)

test: build build-asan build-tsan build-fuzz
	@scripts/run-tests
