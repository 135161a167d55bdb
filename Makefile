# The two commands of the README, each doing its own set-up on a fresh Debian 12 machine:
#   make run [SCRIPT=path]   build, then run examples/tour.tcl (or your script) with the package
#   make test                build and run every suite (tcltest, unit tests, both under ASan+UBSan)
#   make bench [QUICK=1]     the benchmark, side by side with NumPy
#   make fuzz [FUZZ_SECONDS=60]  the libFuzzer targets of tests/fuzz (clang-14), each for that long
#   make alloc-sweep         the allocation failure sweep of tests/alloc with its cases on larger data

MAKEFLAGS += --no-print-directory

BUILD    ?= build
SCRIPT   ?= examples/tour.tcl
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES := cmake make g++ tcl8.6 tcl8.6-dev tcl-thread tcllib tk8.6 xvfb xauth netpbm python3-numpy libgtest-dev
FUZZ_BUILD    ?= build-fuzz
FUZZ_SECONDS  ?= 60
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev

.PHONY: all deps fuzz-deps configure build library run test bench fuzz alloc-sweep install clean

all: build

# Installs the missing Debian packages among $(1) when running as root; otherwise says what to
# install and stops.
define install_missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing packages. Run:"; echo "  sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

# The same for the fuzzing tools.
fuzz-deps:
	$(call install_missing,$(FUZZ_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The package alone, without the test programs and the sanitizer build.
library: configure
	cmake --build $(BUILD) -j $(JOBS) --target nalvex

run: library
	TCLLIBPATH="$(CURDIR)/$(BUILD)" tclsh $(SCRIPT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The benchmark, side by side with NumPy (QUICK=1 for smaller sizes).
bench: deps
	QUICK=$(QUICK) bash bench/run.sh

# The libFuzzer targets, built by clang in a tree of their own, each run for FUZZ_SECONDS from the
# generated seed corpus; findings go to $(FUZZ_BUILD)/findings and fail the run.
fuzz: deps fuzz-deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVEX_FUZZ=ON > /dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash tests/fuzz/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every allocation of each script of tests/alloc refused in turn, in the sanitizer shell; `make
# test` runs the same sweep without the cases on larger data (alloc_asan).
alloc-sweep: configure
	cmake --build $(BUILD) -j $(JOBS) --target alloc-sweep

install: library
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
