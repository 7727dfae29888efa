# Thin wrapper: everything real lives in scripts/ and CMake.
.PHONY: check demo bench build clean

check:
	scripts/check

demo:
	scripts/demo

build:
	scripts/install-deps
	cmake --preset release >/dev/null
	cmake --build --preset release

bench:
	scripts/install-deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	scripts/run-benchmarks

clean:
	rm -rf build
