# Entry points for people and CI. `make run` and `make test` do all set-up on
# a fresh Debian 12 machine (they call `make deps` first).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build bundle test unit-test integration-test run stop bench format clean

all: build

deps:
	@bash tools/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

bundle: build
	@bash tools/make-bundle.sh

unit-test: build
	ctest --test-dir $(BUILD) -L unit --output-on-failure -j $(JOBS)

integration-test: build bundle
	@bash tests/harness/run-integration.sh $(BUILD)

test: deps
	$(MAKE) build
	$(MAKE) bundle
	$(MAKE) unit-test
	$(MAKE) integration-test

run: deps
	$(MAKE) build
	$(MAKE) bundle
	@bash tools/run.sh $(BUILD)

# Stops the playground that `make run` started.
stop:
	@bash tools/run.sh $(BUILD) stop

bench: deps build bundle
	@bash bench/run.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) bundle runtime
