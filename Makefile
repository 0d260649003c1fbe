# The two set-up commands are `make run` and `make test`; the rest are their steps.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
DATA ?= $(CURDIR)/var

.PHONY: run test deps build build-asan test-normal test-asan bench crash clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON -DTOLVEX_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-normal test-asan

run: build
	mkdir -p $(DATA)
	./$(BUILD)/src/tolvex/tolvex -data $(DATA)

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The crash campaign (not part of `make test`): ROUNDS server rounds ended by SIGKILL and as many
# power-cut rounds; SEED repeats the random choices of an earlier run.
ROUNDS ?= 50
crash: build
	./$(BUILD)/tests/crash/tolvex-crash -rounds $(ROUNDS) $(if $(SEED),-seed $(SEED))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
