# make        build both targets (dist/win32: deliverables, dist/win64: the same plus tools)
# make test   setup + build + static checks + every test under wine64
# make demo   setup + build + the end-to-end demonstration
SHELL := /bin/bash
GEN   := -G Ninja -DCMAKE_BUILD_TYPE=Release
JOBS  ?= 2

.PHONY: all build setup test demo clean bench soak fuzz
all: build

setup:
	@tools/setup.sh

build:
	cmake -S . -B build/win32 $(GEN) --toolchain cmake/toolchain-i686.cmake >/dev/null
	cmake -S . -B build/win64 $(GEN) --toolchain cmake/toolchain-x86_64.cmake >/dev/null
	cmake --build build/win32 -j $(JOBS)
	cmake --build build/win64 -j $(JOBS)
	rm -rf dist/win32 dist/win64
	cmake --install build/win32 --prefix dist/win32 >/dev/null
	cmake --install build/win64 --prefix dist/win64 >/dev/null

test: setup build
	tools/check-deliverables dist/win32
	/usr/bin/python3 tools/art/check_art.py launcher/res
	/usr/bin/python3 -m unittest discover -s tools/art -p 'test_*.py'
	ctest --test-dir build/win64 --output-on-failure -j $(JOBS)

demo: setup build
	tools/demo.sh

clean:
	rm -rf build dist
