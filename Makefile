# Developer targets; ./test.sh and ./run.sh are all a newcomer needs.
FUZZ_SECONDS ?= 60
# Each target runs FUZZ_SECONDS: make fuzz FUZZ_TARGETS=import_manifest
FUZZ_TARGETS ?= read_backup import_manifest read_patch
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
           QT_QPA_PLATFORM=offscreen

.PHONY: all build test test-a11y test-asan test-interrupt fuzz bench screenshot package windows windows-dist test-windows deps clean

all: build

deps:
	./tools/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build

test:
	./test.sh

# The real window read and driven over AT-SPI on a display and buses of its
# own, as a screen reader meets it.
test-a11y: deps
	./tools/install-deps.sh --a11y
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build --target Tavilon
	./tests/a11y/run.sh build/src/app/tavilon examples/example.gdfs

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVILON_SANITIZE=ON >/dev/null
	cmake --build build-asan
	$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure

# Saves of a 164 MB hard-linked file stopped by SIGINT, SIGTERM or SIGKILL at
# random moments, many more rounds than ./test.sh runs.
SIGNAL_ROUNDS ?= 40
test-interrupt: build
	TAVILON_SIGNAL_ROUNDS=$(SIGNAL_ROUNDS) ./build/tests/cli/cli_tests --gtest_filter='SignalRounds.*'
	TAVILON_SIGNAL_ROUNDS=$(SIGNAL_ROUNDS) QT_QPA_PLATFORM=offscreen ./build/tests/app/app_tests --gtest_filter='WindowSaveSignals.*'

fuzz: deps
	CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVILON_FUZZ=ON >/dev/null
	cmake --build build-fuzz
	set -e; for t in $(FUZZ_TARGETS); do \
	  rm -rf fuzz-corpus/$$t && mkdir -p fuzz-corpus/$$t; \
	  case $$t in \
	    read_backup) ./build-fuzz/tests/fuzz/make_seed_corpus fuzz-corpus/$$t ;; \
	    import_manifest) ./build-fuzz/tests/fuzz/make_manifest_corpus fuzz-corpus/$$t ;; \
	    read_patch) ./build-fuzz/tests/fuzz/make_patch_corpus fuzz-corpus/$$t ;; \
	  esac; \
	  ./build-fuzz/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 fuzz-corpus/$$t; \
	done

bench: build
	./build/bench/bench_backup
	QT_QPA_PLATFORM=offscreen ./build/bench/bench_hexedit
	QT_QPA_PLATFORM=offscreen ./build/bench/bench_listview
	QT_QPA_PLATFORM=offscreen ./build/bench/bench_app
	./build/bench/bench_gdfs
	./bench/bench_completion.sh build

# shots/ for looking at; docs/screenshots/ are the README's, checked in.
screenshot: build
	mkdir -p shots
	QT_QPA_PLATFORM=offscreen ./build/tools/screenshot shots --guide docs/screenshots

# gdfs for Windows, cross-built: build-win/gdfs.exe, one file with no DLL beside it.
WIN_CONFIGURE = cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
                -DCMAKE_BUILD_TYPE=Release
windows: deps
	$(WIN_CONFIGURE) >/dev/null
	cmake --build build-win --target gdfs

# The download: build-win/gdfs-<version>-win64.zip.
windows-dist: deps
	$(WIN_CONFIGURE) >/dev/null
	cmake --build build-win --target windows-dist

# The Windows test suites under wine, then the example through gdfs.exe and
# the Linux gdfs, compared byte for byte.
test-windows: deps
	$(WIN_CONFIGURE) -DTAVILON_WINDOWS_TESTS=ON >/dev/null
	cmake --build build-win
	ctest --test-dir build-win --output-on-failure
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build --target gdfs
	./tools/windows-roundtrip.sh build/src/cli/gdfs build-win/gdfs.exe examples/example.gdfs
	cmake --build build-win --target windows-dist
	WINEPREFIX=$(CURDIR)/build-win/wine ./tests/packaging/check_windows_zip.sh \
	  build-win/gdfs-$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)-win64.zip \
	  build/src/cli/gdfs examples/example.gdfs

# build/tavilon_<version>_<arch>.deb, then lintian's verdict on it.
package: build
	./tools/install-deps.sh --package
	cmake --build build --target package
	lintian --fail-on error build/tavilon_$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)_$$(dpkg --print-architecture).deb

clean:
	rm -rf build build-asan build-fuzz build-win fuzz-corpus shots
