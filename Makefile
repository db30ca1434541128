# Thin wrapper over CMake presets. `make test` and `make demo` work on a fresh machine.
PRESET ?= dev
# ccache keys relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
BUILD_DIR := build/$(PRESET)
JOBS ?= 2

.PHONY: bootstrap build test tsan demo bench release wincheck setup-shot clean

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

# A PNG of the setup wizard's page from headless Chromium, to check its look by eye.
setup-shot: bootstrap $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) --target tarvo-setup-shot -j $(JOBS)
	@$(BUILD_DIR)/tools/chromium/tarvo-setup-shot $(BUILD_DIR)/setup-shot.png

clean:
	rm -rf build
