cmake_minimum_required(VERSION 3.25)
# ctest -P script, the Windows tests' setup: wine's null graphics driver in the
# test prefix, a display without a screen. A program started with a console
# of its own (a double-click) gets a console window, which without any
# display wine cannot make: the program would get no working console at all.
#   cmake -DWINE=... -DWINESERVER=... -P WineNullDisplay.cmake   (WINEPREFIX set)
set(key "HKCU\\Software\\Wine\\Drivers")
execute_process(COMMAND ${WINE} reg query ${key} /v Graphics OUTPUT_VARIABLE now ERROR_QUIET)
if(now MATCHES "REG_SZ[ \t]+null")
  return()
endif()
execute_process(COMMAND ${WINE} reg add ${key} /v Graphics /d null /f RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot set wine's graphics driver in $ENV{WINEPREFIX}")
endif()
# The desktop process reads it when it starts: let this wine session end.
execute_process(COMMAND ${WINESERVER} -w)
message(STATUS "wine's null graphics driver set in $ENV{WINEPREFIX}")
