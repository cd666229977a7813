# The two entry points of the README.
.PHONY: demo test build

demo:
	scripts/demo

test:
	scripts/test

build:
	scripts/install-deps
	cmake -S . -B build -G Ninja
	cmake --build build
