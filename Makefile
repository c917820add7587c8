# Entry points for people and CI. `make run` and `make test` do all set-up on
# a fresh Debian 12 machine (they call `make deps` first).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings as errors: `make test` (and so CI) turns it on; PG_WERROR=ON in the
# environment turns it on for every target.
WERROR ?= $(if $(PG_WERROR),$(PG_WERROR),OFF)
# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
SAN_BUILD ?= $(BUILD)-sanitize
# How many tests (and integration suites) run at once; the cores by default.
PG_TEST_JOBS ?= $(shell nproc)
export PG_TEST_JOBS

.PHONY: all deps build program bundle test test-checks test-beside unit-test sanitize-test integration-test screenshots \
	install-test package package-test uninstall test-repeat run stop bench format clean

all: build

deps:
	@bash tools/deps.sh

build:
	cmake -S . -B $(BUILD) -DPG_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, without the tests and benchmarks (for `make run`).
program:
	cmake -S . -B $(BUILD) -DPG_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target corvane-playground

bundle: build
	@bash tools/make-bundle.sh

unit-test: build
	ctest --test-dir $(BUILD) -L unit --output-on-failure -j $(PG_TEST_JOBS)

sanitize-test:
	cmake -S . -B $(SAN_BUILD) -DPG_SANITIZE=ON -DPG_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target unit-tests
	ctest --test-dir $(SAN_BUILD) -L unit --output-on-failure -j $(PG_TEST_JOBS)

# The installed tree runs as it is, also moved elsewhere as a whole, and
# `make uninstall` leaves no file of it.
install-test: build bundle
	rm -rf $(BUILD)/install-check $(BUILD)/install-moved
	cmake --install $(BUILD) --prefix $(BUILD)/install-check
	$(BUILD)/install-check/bin/corvane-playground --cli verify
	cp -a $(BUILD)/install-check $(BUILD)/install-moved
	$(BUILD)/install-moved/bin/corvane-playground --cli paths | grep -q '^bundle: *$(abspath $(BUILD))/install-moved/lib/corvane-playground/bundle$$'
	@# The moved program opens the window's module from its own lib folder
	@# (with no display the window then stops at the toolkit's start).
	if grep -q '^PG_WINDOW_BUILT:INTERNAL=ON' $(BUILD)/CMakeCache.txt; then \
	  mkdir -p $(BUILD)/install-moved/home; \
	  env -u DISPLAY -u WAYLAND_DISPLAY LD_DEBUG=libs HOME=$(BUILD)/install-moved/home \
	    CORVANE_PLAYGROUND_HOME=$(BUILD)/install-moved/home/data \
	    $(BUILD)/install-moved/bin/corvane-playground >$(BUILD)/install-moved/window.log 2>&1; \
	  grep -q 'calling init: $(abspath $(BUILD))/install-moved/lib/corvane-playground/modules/corvane-playground-window.so$$' \
	    $(BUILD)/install-moved/window.log && \
	  grep -qx 'error: the window cannot open: there is no display (DISPLAY or WAYLAND_DISPLAY)' \
	    $(BUILD)/install-moved/window.log || \
	  { echo "install-test: the moved program did not open its window module"; cat $(BUILD)/install-moved/window.log | grep -v '^ *[0-9]*:' ; exit 1; }; \
	fi
	rm -rf $(BUILD)/install-moved
	$(MAKE) uninstall
	@left="$$(find $(BUILD)/install-check ! -type d)"; \
	  [ -z "$$left" ] || { echo "install-test: make uninstall left $$left"; exit 1; }

# The Debian package: $(BUILD)/corvane-playground_<release>_amd64.deb.
package: build bundle
	cmake --build $(BUILD) --target package

# Installs the package on this machine (as root), uses it as a fresh account
# and removes it again; see tests/package/run.sh.
package-test: package
	@bash tests/package/run.sh $(BUILD)

# Removes what `cmake --install $(BUILD)` installed.
uninstall:
	cmake --build $(BUILD) --target uninstall

integration-test: build bundle
	@bash tests/harness/run-integration.sh $(BUILD)

# The window suite alone: its proof runs write build/screenshots/ (the page's
# states and dialogs, light and dark, at 1000x800 and 640x480).
screenshots:
	$(MAKE) --no-print-directory integration-test PG_SUITES=window

# `make test`: first the steps one after another (each needs the one before),
# then the steps of TEST_BESIDE side by side. The sanitizer pass runs before
# the integration suites, not beside them: its port tests probe 8600-8699,
# where the suites' servers listen, and a neighbour's listener made them fail.
# A step is added to whichever list it belongs to.
TEST_STEPS ?= build bundle unit-test install-test package-test sanitize-test
TEST_BESIDE ?= integration-test

test: deps
	@set -e; for step in $(TEST_STEPS); do $(MAKE) --no-print-directory $$step WERROR=ON; done
	$(MAKE) --no-print-directory -j $(words $(TEST_BESIDE)) --output-sync=target test-beside WERROR=ON

test-beside: $(TEST_BESIDE)

# One integration suite N times, with its pass counts (flakes are found, not
# hoped away): make test-repeat N=5 SUITE=window [PG_GTEST_FILTER=...]
N ?= 5
SUITE ?= window
test-repeat: build bundle
	@bash tests/harness/repeat.sh $(BUILD) $(N) $(SUITE)

run: deps
	$(MAKE) program
	@bash tools/make-bundle.sh
	@bash tools/run.sh $(BUILD)

# Stops the playground that `make run` started.
stop:
	@bash tools/run.sh $(BUILD) stop

bench: deps build bundle
	@bash bench/run.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SAN_BUILD) bundle runtime
