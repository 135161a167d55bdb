# The two commands of the README, each doing its own set-up on a fresh Debian 12 machine:
#   make run [SCRIPT=path]   build the package alone, then run examples/tour.tcl (or your script)
#   make test                build and run every suite (tcltest, unit tests, both under ASan+UBSan,
#                            fuzz corpora, client example, pkg-config), then `make test9` where
#                            `make tcl9` can get Tcl 9.0 (skipped with the reason otherwise)
#   make bench [QUICK=1]     the benchmark, side by side with NumPy
#   make fuzz [FUZZ_SECONDS=60]  the libFuzzer targets of tests/fuzz (clang-14), each for that long
#   make alloc-sweep         the allocation failure sweep of tests/alloc with its cases on larger data
#   make install [PREFIX=/usr/local] [DESTDIR=stage]   the package, headers, stub library, nalvex.pc
#   make tcl9                a Tcl 9.0 in $(BUILD)/tcl9 (the system's, or Debian's packages unpacked)
#   make build9              the package against that Tcl 9, in $(BUILD9) (skipped without Tcl 9)
#   make test9               every suite again against that Tcl 9 in $(BUILD9), and the 8.6 and 9
#                            builds installed into one package directory and used by both tclshs
# JOBS=n sets the parallel jobs of the build and of CTest (the number of processors by default).

MAKEFLAGS += --no-print-directory

BUILD    ?= build
BUILD9   ?= build-tcl9
SCRIPT   ?= examples/tour.tcl
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
# What building the package and running a script needs; the test suites need the rest.
RUN_PACKAGES   := cmake make g++ tcl8.6 tcl8.6-dev liblapack-dev
TEST_PACKAGES  := $(RUN_PACKAGES) pkgconf tcl-thread tcllib tk8.6 xvfb xauth netpbm python3-numpy libgtest-dev
BENCH_PACKAGES := $(RUN_PACKAGES) python3-numpy libopenblas0-pthread
FUZZ_BUILD    ?= build-fuzz
FUZZ_SECONDS  ?= 60
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
# Tcl 9 itself comes from `make tcl9`, not from these.
TCL9_PACKAGES := cmake make g++ liblapack-dev
TCL9_SETTINGS  = $(abspath $(BUILD))/tcl9/tcl9.cmake

.PHONY: all deps run-deps bench-deps fuzz-deps tcl9-deps configure build library run test bench fuzz alloc-sweep install tcl9 build9 test9 clean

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
	$(call install_missing,$(TEST_PACKAGES))

run-deps:
	$(call install_missing,$(RUN_PACKAGES))

bench-deps:
	$(call install_missing,$(BENCH_PACKAGES))

# The same for the fuzzing tools.
fuzz-deps:
	$(call install_missing,$(FUZZ_PACKAGES))

tcl9-deps:
	$(call install_missing,$(TCL9_PACKAGES))

# PREFIX, when given, becomes the install prefix of the build tree (it is written into nalvex.pc).
PREFIX_FLAG = $(if $(PREFIX),-DCMAKE_INSTALL_PREFIX=$(PREFIX))

# Configures the build tree with the tests, which need GoogleTest and the other test packages.
configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVEX_TESTS=ON $(PREFIX_FLAG) > /dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The package alone. A build tree that does not exist yet is configured without the tests, so that
# running a script needs neither GoogleTest nor the other test packages; one that exists is kept
# as it is (`make test` turns the tests on in it).
library: run-deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then tests=-DNALVEX_TESTS=OFF; else tests=; fi; \
	if [ -n "$$tests" ] || [ -n "$(PREFIX)" ]; then \
	  echo "cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $$tests $(PREFIX_FLAG)"; \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $$tests $(PREFIX_FLAG) > /dev/null; \
	fi
	cmake --build $(BUILD) -j $(JOBS) --target nalvex

run: library
	TCLLIBPATH="$(abspath $(BUILD))" tclsh $(SCRIPT)

# Every suite against Tcl 8.6, then every suite against Tcl 9.0 where it can be had.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	TCL9_OPTIONAL=1 $(MAKE) test9

# The benchmark, side by side with NumPy (QUICK=1 for smaller sizes); it builds in a release tree
# of its own, without the tests.
bench: bench-deps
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

# Everything `cmake --install` takes (the package, headers, stub library, nalvex.pc and, with
# tcllib present, the manual pages), below $(DESTDIR) when it is set.
install: library
	cmake --build $(BUILD) -j $(JOBS) --target installable
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# Tcl 9.0 beside the system's 8.6: tclsh9.0, headers, stub library, tclConfig.sh and tcltest, named
# in $(BUILD)/tcl9/tcl9.env and tcl9.cmake. Where it cannot be downloaded this says why and succeeds.
tcl9:
	bash cmake/fetchTcl9.sh $(BUILD)

# The library and its stub library built against that Tcl 9 in a tree of their own. A tree that
# does not exist yet is configured without the tests, as `make library` does; `make test9` turns
# them on in it. Where `make tcl9` found no Tcl 9 this says so and succeeds; its settings file is
# written only when there is one.
build9: tcl9-deps tcl9
	@if [ ! -f "$(TCL9_SETTINGS)" ]; then \
	  echo "build9: skipped, Tcl 9 is not available (make tcl9 says why)"; exit 0; \
	fi; \
	if [ ! -f $(BUILD9)/CMakeCache.txt ]; then tests=-DNALVEX_TESTS=OFF; else tests=; fi; \
	echo "cmake -S . -B $(BUILD9) -DNALVEX_TCL9=ON $$tests -DTCL9_SETTINGS=$(TCL9_SETTINGS)"; \
	cmake -S . -B $(BUILD9) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVEX_TCL9=ON $$tests \
	  -DTCL9_SETTINGS="$(TCL9_SETTINGS)" $(PREFIX_FLAG) > /dev/null && \
	cmake --build $(BUILD9) -j $(JOBS) --target nalvex nalvexstub

# Every suite against Tcl 9, in $(BUILD9) configured with the tests: Tcl 9's shell first finds the
# package through the index of $(BUILD9), loads the tcl9 library and uses it, then CTest runs the
# suites. The 8.6 build tree takes part too: its installable files are built, so that the check of
# one package directory for both (install_both) can install them beside Tcl 9's.
test9: deps tcl9-deps tcl9 library
	@if [ ! -f "$(TCL9_SETTINGS)" ]; then echo "test9: skipped, Tcl 9 is not available"; exit 0; fi; \
	echo "cmake -S . -B $(BUILD9) -DNALVEX_TCL9=ON -DNALVEX_TESTS=ON -DTCL9_SETTINGS=$(TCL9_SETTINGS) -DNALVEX_TCL8_BUILD=$(abspath $(BUILD))"; \
	cmake -S . -B $(BUILD9) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVEX_TCL9=ON -DNALVEX_TESTS=ON \
	  -DTCL9_SETTINGS="$(TCL9_SETTINGS)" -DNALVEX_TCL8_BUILD="$(abspath $(BUILD))" $(PREFIX_FLAG) > /dev/null && \
	cmake --build $(BUILD) -j $(JOBS) --target installable && \
	cmake --build $(BUILD9) -j $(JOBS) && \
	. "$(abspath $(BUILD))/tcl9/tcl9.env" && \
	TCLLIBPATH="$(abspath $(BUILD9))" "$$TCL9_TCLSH" cmake/tcl9Load.tcl && \
	cd $(BUILD9) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD9)
