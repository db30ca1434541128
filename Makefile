# Thin wrapper over CMake presets. `make test` and `make demo` work on a fresh machine.
PRESET ?= dev
# ccache keys relative to the checkout, so a fresh clone in another folder reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
BUILD_DIR := build/$(PRESET)
JOBS ?= 2

.PHONY: bootstrap build test tsan demo update-demo bench bench-printing bench-micro release windows wintest dist setup-shot fuzz fuzz-smoke clean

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

# The agent beside bare programs on the same libraries: one table of figure, baseline, ratio
# and goal (see docs/DESIGN-NOTES.md, "Benchmarks"). Builds only what it runs. Then, when the
# Windows agent is built and Wine is installed, its print row under Wine (the Windows tree is
# not built here; the Linux release tree gives the development server and printer simulator).
bench: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS) --target bench-compare
	@bash scripts/bench.sh build/release
	@if [ -e $(WIN_DIR)/tarvo-edge-agent.exe ] && command -v wine >/dev/null; then \
	  cmake --build build/release -j $(JOBS) --target tarvo-devserver tarvo-printersim && \
	  echo && bash scripts/wine-bench.sh $(WIN_DIR) build/release; \
	else \
	  echo "The print row under Wine needs the Windows agent and Wine: make windows first, then make bench."; \
	fi

# The printing rows of that table alone (a few seconds once built); CI runs it, and it fails
# when a print path no longer delivers, never on a figure.
bench-printing: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS) --target bench-compare
	@bash scripts/bench.sh build/release --printing

# The Google Benchmark micro-benchmarks of the modules (a few minutes).
bench-micro: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@bash scripts/bench.sh --micro build/release

release: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Windows: build/windows/tarvo-edge-agent.exe cross-built with MinGW-w64 (OpenSSL from Debian's
# source, built once into a cache outside the checkout), and every module's tests under Wine.
WIN_DIR := build/windows
WINE_ENV := WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$(CURDIR)/$(WIN_DIR)/wineprefix

$(WIN_DIR)/build.ninja:
	@cmake --preset windows >/dev/null

windows: bootstrap $(WIN_DIR)/build.ninja
	@cmake --build --preset windows -j $(JOBS) --target tarvo-edge-agent
	@cp $(WIN_DIR)/src/cli/tarvo-edge-agent.exe $(WIN_DIR)/tarvo-edge-agent.exe
	@x86_64-w64-mingw32-strip $(WIN_DIR)/tarvo-edge-agent.exe
	@ls -l $(WIN_DIR)/tarvo-edge-agent.exe | awk '{print "windows: " $$NF " (" $$5 " bytes)"}'

# The Linux build provides the development server for the end-to-end run under Wine.
wintest: windows build
	@cmake --build --preset windows -j $(JOBS)
	@# A fresh Wine session for each run, booted here so its background programs do not hold
	@# CTest's pipes. Plain wineboot: after "wineboot -i" Wine's service manager loses the
	@# services it is asked to create for the rest of the session.
	@$(WINE_ENV) wineserver -k 2>/dev/null || true
	@mkdir -p $(WIN_DIR)/wineprefix && $(WINE_ENV) wineboot >/dev/null 2>&1 || true
	@$(WINE_ENV) wineserver -p 600 || true
	@ctest --preset windows -j 1 --output-on-failure
	@bash scripts/wine-e2e.sh $(WIN_DIR) $(BUILD_DIR)
	@bash scripts/wine-service-e2e.sh $(WIN_DIR) $(BUILD_DIR)
	@bash scripts/wine-update-e2e.sh $(WIN_DIR) $(BUILD_DIR)
	@bash scripts/wine-msi-e2e.sh $(WIN_DIR) $(BUILD_DIR)

# build/dist/: the Windows executable and its Windows Installer package (wixl), both signed with
# Authenticode when SIGN_PFX and SIGN_PASSWORD_FILE name a certificate (SIGN_TIMESTAMP_URL: a
# time-stamp server); see README, "Deploying to many tills".
dist: windows
	@cmake --build --preset windows -j $(JOBS) --target tarvo-msi-actions
	@SIGN_PFX="$(SIGN_PFX)" SIGN_PASSWORD_FILE="$(SIGN_PASSWORD_FILE)" SIGN_TIMESTAMP_URL="$(SIGN_TIMESTAMP_URL)" \
	  bash scripts/make-dist.sh $(WIN_DIR) build/dist

# A PNG of the setup wizard's page from headless Chromium, to check its look by eye.
setup-shot: bootstrap $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) --target tarvo-setup-shot -j $(JOBS)
	@$(BUILD_DIR)/tools/chromium/tarvo-setup-shot $(BUILD_DIR)/setup-shot.png

# libFuzzer targets (clang-16) in build/fuzz, each run for FUZZ_SECONDS; fuzz-smoke runs each
# briefly, as CI does after the tests.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh build/fuzz

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

clean:
	rm -rf build
