# The two set-up commands are `make run` and `make test`; the rest are their steps.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# make fuzz: how long each fuzz target runs, how many run at once, and which (default: all).
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? n : 4 )))
FUZZ_TARGETS ?=
DATA ?= $(CURDIR)/var

.PHONY: run test deps build build-asan build-tsan test-normal test-asan test-tsan bench soak crash \
	clean deps-fuzz build-fuzz fuzz

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON -DTOLVEX_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_SANITIZE=thread -DTOLVEX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# tests/tsan.supp holds the only suppression: a report from inside the uninstrumented HTTP
# server library that test stand-ins use, explained there.
test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

test: test-normal test-asan test-tsan

run: build
	mkdir -p $(DATA)
	./$(BUILD)/src/tolvex/tolvex -data $(DATA)

# The fuzz targets (fuzz/) with clang's libFuzzer, ASan and UBSan; not part of `make test`.
deps-fuzz:
	./scripts/install-deps fuzz

build-fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DTOLVEX_FUZZ=ON -DTOLVEX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: build-fuzz
	./scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The soak benchmark (not part of `make bench`): SOAK_DEVICES devices recording in real time,
# note review, exports and hostile bursts against the built server for SOAK_SECONDS; its resident
# memory against the visits done, and a check that no work was lost.
SOAK_SECONDS ?= 600
SOAK_DEVICES ?= 8
soak: build
	./$(BUILD)/bench/tolvex-soak -seconds $(SOAK_SECONDS) -devices $(SOAK_DEVICES)

# The crash campaign (not part of `make test`): ROUNDS server rounds ended by SIGKILL and as many
# power-cut rounds; SEED repeats the random choices of an earlier run.
ROUNDS ?= 50
crash: build
	./$(BUILD)/tests/crash/tolvex-crash -rounds $(ROUNDS) $(if $(SEED),-seed $(SEED))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
