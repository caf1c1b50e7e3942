# Packs the Windows programs for download: a zip holding one folder with
# tavilon.exe, gdfs.exe, README.txt (the README's Windows section),
# LICENSE.txt and THIRD-PARTY-NOTICES.txt, every text with Windows line ends.
# The notices are the copyright files of the Debian packages whose code the
# programs link in, as installed on the machine that built them.
#
# cmake -DEXE=gdfs.exe -DWINDOW_EXE=tavilon.exe -DSOURCE=<source dir> -DVERSION=1.3.0 -DEPOCH=... -DOUT=<zip>
#       -P WindowsDist.cmake

foreach(var EXE WINDOW_EXE SOURCE VERSION EPOCH OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WindowsDist.cmake needs -D${var}=...")
  endif()
endforeach()

# What the programs carry of others', and the package whose copyright says so.
set(notices
  "GCC's runtime libraries (libgcc, libstdc++), linked into both|gcc-mingw-w64-base"
  "The MinGW-w64 C runtime and winpthreads, linked into both|mingw-w64-x86-64-dev"
  "CLI11, compiled into gdfs.exe|libcli11-dev"
  "JSON for Modern C++ (nlohmann-json), compiled into gdfs.exe|nlohmann-json3-dev")

get_filename_component(zip_name "${OUT}" NAME_WLE)
get_filename_component(out_dir "${OUT}" DIRECTORY)
set(stage "${out_dir}/dist")
set(folder "${stage}/${zip_name}")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${folder}")

# Text with CRLF line ends, whatever it had.
function(write_windows_text path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

# README.txt: the README's "## Windows" section, up to the next heading.
file(READ "${SOURCE}/README.md" readme)
string(FIND "${readme}" "\n## Windows\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no \"## Windows\" section")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${readme}" ${start} -1 section)
string(FIND "${section}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${section}" 0 ${end} section)
endif()
string(STRIP "${section}" section)
string(REGEX REPLACE "^## Windows\n+" "" section "${section}")
# A picture is the README's own; the text has no place for it.
string(REGEX REPLACE "!\\[[^]\n]*\\]\\([^)\n]*\\)\n\n" "" section "${section}")
write_windows_text("${folder}/README.txt" "gdfs ${VERSION} for Windows
=====================

Tavilon inspects and patches GDFS backup files: tavilon.exe is its window,
gdfs.exe checks, compares and patches them from the command line. Run
gdfs.exe --help for its commands, and gdfs.exe COMMAND --help for each
command's options and an example.

${section}

Tavilon is free software under the MIT licence (LICENSE.txt). Its programs
carry code of others under their own licences: THIRD-PARTY-NOTICES.txt.
")

file(READ "${SOURCE}/LICENSE" license)
write_windows_text("${folder}/LICENSE.txt" "${license}")

set(text "tavilon.exe and gdfs.exe carry code of the following projects, each under its own licence.\n")
string(APPEND text "Their notices follow, as the Debian packages it was built from give them.\n")
foreach(entry IN LISTS notices)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 what)
  list(GET entry 1 package)
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "${copyright} is missing: run tools/install-deps.sh")
  endif()
  file(READ "${copyright}" notice)
  string(APPEND text "\n\n==============================================================================\n")
  string(APPEND text "${what}\n(Debian package ${package})\n")
  string(APPEND text "==============================================================================\n\n${notice}")
endforeach()
write_windows_text("${folder}/THIRD-PARTY-NOTICES.txt" "${text}")

file(COPY "${EXE}" "${WINDOW_EXE}" DESTINATION "${folder}")

# The release's time on every member, so the same build gives the same zip.
file(REMOVE "${OUT}")
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
string(TIMESTAMP mtime "%Y-%m-%d %H:%M:%S UTC" UTC)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf "${OUT}" --format=zip "--mtime=${mtime}" "${zip_name}"
  WORKING_DIRECTORY "${stage}"
  COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Wrote ${OUT}")
