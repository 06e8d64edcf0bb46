# The two commands of the README: `make run` and `make test`.
# `make` alone installs what is missing, builds and stages dist/, runs nothing.

JOBS      ?= $(shell nproc)
BUILD     ?= build
TEST_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
DIST      := $(CURDIR)/dist
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build run cluster test tsan clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEN_DIST_DIR=$(DIST)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-stack.sh $(DIST)

# PostgreSQL, devstore, three hosts with their watchdogs and HAProxy in front,
# on this machine, until Ctrl-C (README, "Scaling out").
cluster: build
	@scripts/run-cluster.sh $(DIST)

# Sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer), every test through CTest.
test: deps
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DRAVEN_SANITIZE=address,undefined \
	      -DRAVEN_WERROR=ON -DRAVEN_DIST_DIR=$(CURDIR)/$(TEST_BUILD)/dist
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# ThreadSanitizer build of the same suite.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DRAVEN_SANITIZE=thread \
	      -DRAVEN_DIST_DIR=$(CURDIR)/$(TSAN_BUILD)/dist
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The same suite built (RelWithDebInfo, -Werror) and run in a clean Debian 13
# root, as root: the next compiler, Boost, OpenSSL and PostgreSQL. The root is
# made once and kept in /var/cache/ravenhost-test/trixie (README, "Tests").
.PHONY: check-debian13
check-debian13: deps
	JOBS=$(JOBS) scripts/check-in-debian-root.sh trixie

# Benchmarks (not part of `make test`): ravenhost against nginx and a raw TCP
# echo on loopback, one table of medians; BENCH_RUNS and BENCH_SECONDS set the
# runs per figure and their length. Installs nginx, wrk, h2load (nghttp2-client)
# and libhttp-parser-dev when missing.
.PHONY: bench
bench: build
	bench/run-bench.sh $(BUILD) $(DIST)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD) $(DIST)

# The Debian package: a release build with Debian's hardening flags, packed by
# CPack into $(DEB_BUILD)/ravenhost_VERSION_ARCH.deb and, for plug-in authors,
# ravenhost-dev_VERSION_ARCH.deb, then both checked by lintian.
DEB_BUILD ?= build-deb
DEB_FLAGS  = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get

.PHONY: deb
deb: deps
	cmake -S . -B $(DEB_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
	      -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	      -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	      -DCMAKE_MODULE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS) --target deb_contents
	cd $(DEB_BUILD) && cpack -G DEB
	lintian --fail-on error $(DEB_BUILD)/ravenhost_*.deb $(DEB_BUILD)/ravenhost-dev_*.deb
	@ls -1 $(DEB_BUILD)/ravenhost_*.deb $(DEB_BUILD)/ravenhost-dev_*.deb

# Fuzzing (clang + libFuzzer): `make fuzz-build` builds every fuzz target,
# `make fuzz` runs each for FUZZ_SECONDS on a copy of its seed corpus, FUZZ_JOBS at a time.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 600

.PHONY: fuzz-build fuzz
fuzz-build:
	@scripts/install-deps.sh clang libclang-rt-14-dev
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEN_FUZZ=ON \
	      -DRAVEN_DIST_DIR=$(CURDIR)/$(FUZZ_BUILD)/dist
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The browser test alone: installs Debian's chromium, chromium-driver and a CJK
# font for readable screenshots (kept in $(TEST_BUILD)/e2e-artefacts), then runs it.
.PHONY: e2e
e2e: deps
	@scripts/install-deps.sh chromium chromium-driver fonts-wqy-microhei
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DRAVEN_SANITIZE=address,undefined \
	      -DRAVEN_WERROR=ON -DRAVEN_DIST_DIR=$(CURDIR)/$(TEST_BUILD)/dist
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -R e2e_browser
