# The two commands of the README, each doing its own set-up on a fresh Debian 12 machine:
#   make run [SCRIPT=path]   build, then run examples/tour.tcl (or your script) with the package
#   make test                build and run every suite (tcltest, unit tests, both under ASan+UBSan)
#   make bench [QUICK=1]     the benchmark, side by side with NumPy

MAKEFLAGS += --no-print-directory

BUILD    ?= build
SCRIPT   ?= examples/tour.tcl
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES := cmake make g++ tcl8.6 tcl8.6-dev tcl-thread libgtest-dev

.PHONY: all deps configure build library run test bench install clean

all: build

# Installs missing Debian packages when running as root; otherwise says what to install.
deps:
	@missing=""; \
	for p in $(PACKAGES); do \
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

install: library
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
