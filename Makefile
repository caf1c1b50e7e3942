# Developer targets; ./test.sh and ./run.sh are all a newcomer needs. Each
# target installs what it needs beyond the plain build (tools/install-deps.sh).
FUZZ_SECONDS ?= 60
# Each target runs FUZZ_SECONDS: make fuzz FUZZ_TARGETS=import_manifest
FUZZ_TARGETS ?= read_backup import_manifest read_patch
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           QT_QPA_PLATFORM=offscreen
JOBS := $(shell nproc)
CONFIGURE = cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
TEST_OPTIONS = -DTAVILON_BUILD_TESTS=ON -DTAVILON_BUILD_PACKAGING=ON

.PHONY: all build test test-slow test-a11y test-asan fuzz bench screenshot package windows windows-dist \
        test-windows deps clean

all: build

deps:
	./tools/install-deps.sh

build: deps
	$(CONFIGURE) >/dev/null
	cmake --build build

test:
	./test.sh

# Saves of a 164 MB hard-linked file stopped by SIGINT, SIGTERM or SIGKILL at
# random moments, and many edits of one file at once (the tests labelled
# slow), many more rounds than ./test.sh runs. TAVILON_SEED=N repeats a run's
# random choices.
SIGNAL_ROUNDS ?= 40
CONCURRENCY_ROUNDS ?= 30
test-slow:
	./tools/install-deps.sh --tests
	$(CONFIGURE) $(TEST_OPTIONS) >/dev/null
	cmake --build build
	TAVILON_SIGNAL_ROUNDS=$(SIGNAL_ROUNDS) TAVILON_CONCURRENCY_ROUNDS=$(CONCURRENCY_ROUNDS) \
	  QT_QPA_PLATFORM=offscreen ctest --test-dir build -L slow -V

# The real window read and driven over AT-SPI on a display and buses of its
# own, as a screen reader meets it.
test-a11y:
	./tools/install-deps.sh --a11y
	$(CONFIGURE) >/dev/null
	cmake --build build --target Tavilon
	./tests/a11y/run.sh build/src/app/tavilon examples/example.gdfs

# The tests under the sanitizers, but the slow signal rounds: they test the
# timing of signals, not memory, and run in ./test.sh.
test-asan:
	./tools/install-deps.sh --tests
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVILON_SANITIZE=ON $(TEST_OPTIONS) >/dev/null
	cmake --build build-asan
	$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j$(JOBS) -LE slow

# Inputs that make a target fail are written to tests/fuzz/regressions/<target>/,
# where ./test.sh replays them from then on: commit them with the fix.
fuzz:
	./tools/install-deps.sh --fuzz
	CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVILON_FUZZ=ON >/dev/null
	cmake --build build-fuzz
	set -e; for t in $(FUZZ_TARGETS); do \
	  rm -rf fuzz-corpus/$$t && mkdir -p fuzz-corpus/$$t tests/fuzz/regressions/$$t; \
	  case $$t in \
	    read_backup) ./build-fuzz/tests/fuzz/make_seed_corpus fuzz-corpus/$$t ;; \
	    import_manifest) ./build-fuzz/tests/fuzz/make_manifest_corpus fuzz-corpus/$$t ;; \
	    read_patch) ./build-fuzz/tests/fuzz/make_patch_corpus fuzz-corpus/$$t ;; \
	    *) echo "make fuzz: no fuzz target $$t (known: read_backup import_manifest read_patch)" >&2; exit 2 ;; \
	  esac; \
	  ./build-fuzz/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=tests/fuzz/regressions/$$t/ fuzz-corpus/$$t tests/fuzz/regressions/$$t; \
	done

bench:
	./tools/install-deps.sh --bench
	$(CONFIGURE) -DTAVILON_BUILD_BENCH=ON -DTAVILON_BUILD_PACKAGING=ON >/dev/null
	cmake --build build
	./build/bench/bench_backup
	QT_QPA_PLATFORM=offscreen ./build/bench/bench_hexedit
	QT_QPA_PLATFORM=offscreen ./build/bench/bench_listview
	QT_QPA_PLATFORM=offscreen ./build/bench/bench_app
	./build/bench/bench_gdfs
	./bench/bench_completion.sh build

# shots/ for looking at; docs/screenshots/ are the README's, checked in.
screenshot: deps
	$(CONFIGURE) >/dev/null
	cmake --build build --target screenshot
	mkdir -p shots
	QT_QPA_PLATFORM=offscreen ./build/tools/screenshot shots --guide docs/screenshots

# The window and gdfs for Windows, cross-built: build-win/tavilon.exe and
# build-win/gdfs.exe, each one file with no DLL beside it.
WIN_CONFIGURE = cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
                -DCMAKE_BUILD_TYPE=Release
windows:
	./tools/install-deps.sh --windows
	$(WIN_CONFIGURE) >/dev/null
	cmake --build build-win --target tavilon gdfs

# The download: build-win/gdfs-<version>-win64.zip, both programs.
windows-dist:
	./tools/install-deps.sh --windows
	$(WIN_CONFIGURE) >/dev/null
	cmake --build build-win --target windows-dist

# The Windows test suites under wine, then the example through gdfs.exe and
# the Linux gdfs, compared byte for byte, then tavilon.exe on a virtual
# display driven by mouse and keyboard, its saves compared with the Linux
# gdfs's for the same steps.
test-windows:
	./tools/install-deps.sh --windows
	$(WIN_CONFIGURE) -DTAVILON_WINDOWS_TESTS=ON >/dev/null
	cmake --build build-win
	ctest --test-dir build-win --output-on-failure
	$(CONFIGURE) >/dev/null
	cmake --build build --target gdfs
	./tools/windows-roundtrip.sh build/src/cli/gdfs build-win/gdfs.exe examples/example.gdfs
	./tests/win/run.sh build-win build/src/cli/gdfs examples/example.gdfs
	cmake --build build-win --target windows-dist
	WINEPREFIX=$(CURDIR)/build-win/wine ./tests/packaging/check_windows_zip.sh \
	  build-win/gdfs-$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)-win64.zip \
	  build/src/cli/gdfs examples/example.gdfs

# build/tavilon_<version>_<arch>.deb, then lintian's verdict on it.
package:
	./tools/install-deps.sh --package
	$(CONFIGURE) -DTAVILON_BUILD_PACKAGING=ON >/dev/null
	cmake --build build
	cmake --build build --target package
	lintian --fail-on error build/tavilon_$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)_$$(dpkg --print-architecture).deb

clean:
	rm -rf build build-asan build-fuzz build-win fuzz-corpus shots
