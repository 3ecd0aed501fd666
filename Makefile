# Top-level entry points. `make demo` and `make test` do all set-up themselves.
BUILD ?= build
GENERATOR ?= Ninja
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo bench fuzz aarch64 clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@if [ -x bench/run.sh ]; then bash bench/run.sh $(BUILD); else echo "no benchmarks yet"; exit 1; fi

fuzz: setup
	@if [ -x fuzz/run.sh ]; then bash fuzz/run.sh $${FUZZ_SECONDS:-60}; else echo "no fuzz targets yet"; exit 1; fi

aarch64:
	@if [ -x scripts/aarch64.sh ]; then bash scripts/aarch64.sh; else echo "no AArch64 build yet"; exit 1; fi

clean:
	rm -rf $(BUILD) build-*
