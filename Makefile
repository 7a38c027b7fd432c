# The front door. `make` builds the release binary, `make test` builds with
# sanitizers and runs every test, `make bench` runs the benchmarks. The test
# build keeps line tables only (-g1): sanitizer reports still name file and
# line, and the compiler spends far less time writing debug information.
JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all release test bench contract demo deps clean format diagram-check

all: release

deps:
	@scripts/install-deps

release: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRIN_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target ovrin
	@echo "built build/release/ovrin"

test: deps
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DOVRIN_SANITIZE=ON -DOVRIN_WERROR=ON >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@cd build/asan && rm -f tests.xml && ctest --output-on-failure -j $(JOBS) --timeout 900 \
		--output-junit tests.xml --test-output-size-failed 0 \
		|| { ../../scripts/show-test-failures tests.xml; exit 1; }

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRIN_TESTS=OFF -DOVRIN_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bench/run build/bench

# The main road end to end in a scratch directory, a scripted stand-in playing
# the assistant: what ovrin does, without an account (see README).
demo: release
	@scripts/demo build/release/ovrin

# The contract with the real `claude` (see README): outside `make test` and CI,
# because it downloads the assistant, pinned, into a cache outside the checkout.
contract: deps
	@cmake -S . -B build/contract -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRIN_CONTRACT=ON >/dev/null
	@cmake --build build/contract -j $(JOBS) --target contract_tests
	@scripts/contract build/contract/contract_tests

# The golden diagram texts parsed by the real renderers (see README): outside
# `make test` and CI, because it downloads them, pinned, into a cache.
diagram-check:
	@scripts/diagram-check

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf build
