# Thin wrapper over CMake presets. `make test` and `make demo` work on a fresh machine.
PRESET ?= dev
# ccache keys relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
BUILD_DIR := build/$(PRESET)
JOBS ?= 2

.PHONY: bootstrap build test tsan demo update-demo bench release wincheck clean

bootstrap:
	@bash scripts/bootstrap.sh

$(BUILD_DIR)/build.ninja:
	@cmake --preset $(PRESET) >/dev/null

build: bootstrap $(BUILD_DIR)/build.ninja
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# One self-update of a test build on this machine (see scripts/update-demo.sh).
update-demo: build
	@bash scripts/update-demo.sh $(BUILD_DIR)

bench: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@bash scripts/bench.sh build/release

release: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# The Windows sources through MinGW-w64, syntax only (needs g++-mingw-w64-x86-64-posix).
wincheck: $(BUILD_DIR)/build.ninja
	@bash scripts/wincheck.sh $(BUILD_DIR)

clean:
	rm -rf build
