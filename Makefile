# make        build both targets (dist/win32: deliverables, dist/win64: the same plus tools)
#             and the report server (dist/linux/tallyserver)
# make test   setup + build + static checks + every test: both Windows builds (x86_64 under
#             wine64, i686 as 32-bit processes through user-mode emulation, tools/with-i386)
#             and the report server's, also built with AddressSanitizer + UndefinedBehavior-
#             Sanitizer (build/linux-asan) and with ThreadSanitizer (build/linux-tsan)
# make demo   setup + build + the end-to-end demonstration
# make fuzz   setup + fuzz the transport code natively with clang (FUZZ_SECONDS per target, default 60)
# make bench  setup + build + benchmarks: a table, and build/bench/results.json
# make soak   setup + build + the long soak and fault runs (TALLY_SOAK=1, minutes)
# make histories  setup + build + the report server's history checker at length
#             (TALLY_HISTORIES per database, default 200; TALLY_HISTORY_FIRST, the first seed)
# make sign   setup + the i686 deliverables, signed into dist/signed/
#             (SIGN_PKCS12, or SIGN_CERT and SIGN_KEY; SIGN_PASSWORD_FILE, or SIGN_PASSWORD
#             from the environment; SIGN_TIMESTAMP_URL: see release/sign.sh)
# make release  setup + the i686 deliverables + dist/release/startgate-tallyhook-<VERSION>-win32.zip:
#             the deliverables (signed when a certificate is named), the guide, SHA256SUMS
# make package  setup + the server + dist/tallyserver_<VERSION>_amd64.deb, checked by lintian
# make check-reproducible  builds the release twice from the last commit and compares
SHELL := /bin/bash
GEN   := -G Ninja -DCMAKE_BUILD_TYPE=Release
JOBS  ?= 2

.PHONY: all build setup sanitizers test demo clean bench soak histories fuzz deliverables sign release package check-reproducible
all: build

# A tree takes its toolchain file at its first configure only: named again, CMake warns
# that the variable went unused.
WINDOWS_TREE = cmake -S . -B build/$(1) $(GEN) $(if $(wildcard build/$(1)/CMakeCache.txt),,--toolchain cmake/toolchain-$(2).cmake) >/dev/null
WIN32_TREE = $(call WINDOWS_TREE,win32,i686)
LINUX_TREE := cmake -S server -B build/linux $(GEN) >/dev/null
# A password on make's command line would show in the process list.
ifeq ($(origin SIGN_PASSWORD),command line)
$(error give SIGN_PASSWORD through the environment or use SIGN_PASSWORD_FILE: make's arguments show in the process list)
endif

setup:
	@tools/setup.sh

build:
	$(WIN32_TREE)
	$(call WINDOWS_TREE,win64,x86_64)
	cmake --build build/win32 -j $(JOBS)
	cmake --build build/win64 -j $(JOBS)
	$(LINUX_TREE)
	cmake --build build/linux -j $(JOBS)
	rm -rf dist/win32 dist/win64 dist/linux
	cmake --install build/win32 --prefix dist/win32 >/dev/null
	cmake --install build/win64 --prefix dist/win64 >/dev/null
	cmake --install build/linux --prefix dist/linux >/dev/null

# The report server and its suites (those that need neither Wine nor a browser) built again
# with AddressSanitizer and UndefinedBehaviorSanitizer, and with ThreadSanitizer.
sanitizers:
	cmake -S server -B build/linux-asan $(GEN) -DTALLY_SANITIZE=address,undefined >/dev/null
	cmake --build build/linux-asan -j $(JOBS)
	cmake -S server -B build/linux-tsan $(GEN) -DTALLY_SANITIZE=thread >/dev/null
	cmake --build build/linux-tsan -j $(JOBS)

test: setup build sanitizers
	tools/check-deliverables dist/win32
	/usr/bin/python3 tools/art/check_art.py launcher/res
	/usr/bin/python3 -m unittest discover -s tools/art -p 'test_*.py'
	FUZZ_SECONDS=10 tools/fuzz.sh
	@# Every suite runs, so that one failure does not hide another; any failure fails the run.
	@# Under emulation a process now and then stalls past its time limit with nothing wrong
	@# in it: the 32-bit suite runs a timed-out test up to twice more (a failed one fails at once).
	@fail=0; \
	ctest --test-dir build/win64 --output-on-failure -j $(JOBS) || fail=1; \
	ctest --test-dir build/linux --output-on-failure -j $(JOBS) || fail=1; \
	ctest --test-dir build/linux-asan --output-on-failure -j $(JOBS) || fail=1; \
	ctest --test-dir build/linux-tsan --output-on-failure -j $(JOBS) || fail=1; \
	{ packaging/build-deb.sh && /usr/bin/python3 -m unittest discover -s packaging/tests; } || fail=1; \
	/usr/bin/python3 -m unittest discover -s release/tests || fail=1; \
	tools/with-i386 ctest --test-dir build/win32 --output-on-failure -j $(JOBS) --repeat after-timeout:3 || fail=1; \
	[ $$fail = 0 ] || tools/failed-tests build/win64 build/linux build/linux-asan build/linux-tsan build/win32; \
	exit $$fail

demo: setup build
	tools/demo.sh

# Fuzz the platform-free transport code natively with clang (FUZZ_SECONDS per target).
fuzz: setup
	tools/fuzz.sh

clean:
	rm -rf build dist

# Benchmarks: medians beside their floors, printed and written to build/bench/results.json.
bench: setup build
	tools/bench.sh

# The long soak and fault runs (minutes); under make test they run short.
soak: setup build
	TALLY_SOAK=1 ctest --test-dir build/win64 -L soak --output-on-failure
	TALLY_SOAK=1 tools/with-i386 ctest --test-dir build/win32 -L soak --output-on-failure

# The history checker at length: random histories against the real server, on SQLite and
# PostgreSQL, each answer against the oracle (make test runs three per database).
histories: setup build
	TALLY_HISTORIES=$${TALLY_HISTORIES:-200} TALLY_HISTORY_FIRST=$${TALLY_HISTORY_FIRST:-$$(date +%s)} \
		build/linux/tests/server_history_tests

# The two deliverables alone, for signing and the archive.
deliverables:
	$(WIN32_TREE)
	cmake --build build/win32 -j $(JOBS) --target Startgate Tallyhook

sign: setup deliverables
	release/sign.sh dist/signed build/win32/launcher/Startgate.exe build/win32/plugin/host/Tallyhook.dll

release: setup deliverables
	release/archive.sh build/win32 dist/release

# The package takes the server as built in build/linux: nothing is compiled twice.
package: setup
	$(LINUX_TREE)
	cmake --build build/linux -j $(JOBS) --target tallyserver dashboard_files
	packaging/build-deb.sh

# Two builds from fresh copies of the last commit; not part of make test (it builds twice).
check-reproducible: setup
	release/check-reproducible.sh $(JOBS)
