# What the gdfs(1) page and the bash completion both learn from the built
# program's own help texts, so neither can drift from gdfs. For cmake -P
# scripts that define GDFS.

# Stops the running script unless every named -D variable was given.
function(gdfs_script_needs)
  get_filename_component(script "${CMAKE_SCRIPT_MODE_FILE}" NAME)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${script} needs -D${var}=...")
    endif()
  endforeach()
endfunction()

# The text of `gdfs ARGS... --help`.
function(gdfs_help out_var)
  execute_process(COMMAND ${GDFS} ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gdfs ${ARGN} --help failed (${rc}): ${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# A help text as a list of lines (semicolons kept).
function(gdfs_help_lines out_var text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# The commands, in the order the top-level help lists them.
function(gdfs_commands out_var)
  gdfs_help(top)
  gdfs_help_lines(top_lines "${top}")
  set(commands)
  set(in_list FALSE)
  foreach(line IN LISTS top_lines)
    if(line MATCHES "^Subcommands:")
      set(in_list TRUE)
    elseif(in_list AND line MATCHES "^  ([a-z]+)  ")
      list(APPEND commands ${CMAKE_MATCH_1})
    elseif(in_list AND NOT line MATCHES "^ ")
      set(in_list FALSE)
    endif()
  endforeach()
  if(NOT commands)
    message(FATAL_ERROR "no commands found in gdfs --help:\n${top}")
  endif()
  set(${out_var} "${commands}" PARENT_SCOPE)
endfunction()
