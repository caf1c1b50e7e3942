# The Windows build: the backup layer, gdfs and the window as a native
# program (tavilon.exe), nothing of Qt (Debian has Qt for Linux only). Its
# tests run under wine.

# CLI11 and nlohmann-json are header-only. Their Linux packages name
# /usr/include, which must not reach the Windows compiler (the C library's
# headers there are glibc's), so only their own folders are staged.
set(TAVILON_WIN_INCLUDE ${CMAKE_BINARY_DIR}/third-party/include)
file(MAKE_DIRECTORY ${TAVILON_WIN_INCLUDE})
foreach(dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run tools/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TAVILON_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${TAVILON_WIN_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${TAVILON_WIN_INCLUDE})

# Every program in the build folder itself: build-win/gdfs.exe and
# build-win/tavilon.exe, and the test programs find them beside them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

enable_language(RC) # the programs' version information, manifests and icon
add_subdirectory(src/cli)
# tavilon.exe, the window: the shared form logic and row store under the
# system's own controls.
add_subdirectory(src/form)
add_subdirectory(src/win)

# make windows-dist: build-win/gdfs-<version>-win64.zip for download, both programs.
add_custom_target(windows-dist
  COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:gdfs> -DWINDOW_EXE=$<TARGET_FILE:tavilon> -DSOURCE=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
    -DEPOCH=${TAVILON_RELEASE_EPOCH} -DOUT=${CMAKE_BINARY_DIR}/gdfs-${PROJECT_VERSION}-win64.zip
    -P ${CMAKE_CURRENT_LIST_DIR}/WindowsDist.cmake
  DEPENDS gdfs tavilon
  VERBATIM)

if(TAVILON_WINDOWS_TESTS)
  # GoogleTest from Debian's source package, built for Windows.
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing: run tools/install-deps.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM) # defines GTest::gtest_main

  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "wine is missing, and the Windows tests run under it: run tools/install-deps.sh")
  endif()
  enable_testing()
  include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)
  # Each wine start costs a second or two, so a suite is one test, and wine
  # keeps its Windows folders inside the build.
  set(TAVILON_TEST_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all")
  find_program(TAVILON_WINESERVER NAMES wineserver wineserver64 REQUIRED)
  add_test(NAME wine_null_display
           COMMAND ${CMAKE_COMMAND} -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR} -DWINESERVER=${TAVILON_WINESERVER}
                   -P ${CMAKE_CURRENT_LIST_DIR}/WineNullDisplay.cmake)
  set_tests_properties(wine_null_display PROPERTIES ENVIRONMENT "${TAVILON_TEST_ENV}" FIXTURES_SETUP wine_display)
  # gdfs.exe must run on a bare Windows: nothing to copy beside it.
  add_test(NAME gdfs_exe_needs_no_dll
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:gdfs>
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckStandalone.cmake)
  add_test(NAME tavilon_exe_needs_no_dll
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:tavilon>
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckStandalone.cmake)
  add_subdirectory(tests/backup)
  add_subdirectory(tests/cli)
  # The window's tests need a display and the Linux gdfs: tests/win/run.sh.
  add_subdirectory(tests/win)
endif()
