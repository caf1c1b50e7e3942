# Writes the bash completion for gdfs: the command and option lists come from
# the built program's help texts (so a new command or option is completed as
# soon as gdfs has it), the logic from gdfs.bash-completion.in.
#
# cmake -DGDFS=... -DTEMPLATE=gdfs.bash-completion.in -DOUT=gdfs -P GdfsCompletion.cmake

include(${CMAKE_CURRENT_LIST_DIR}/GdfsHelp.cmake)
gdfs_script_needs(GDFS TEMPLATE OUT)

# One case of _gdfs_spec: the flags (options without a value), the options
# that take one as "NAME:VALUE", and the positionals in order, from the help
# of `gdfs ARGS...`.
function(spec_case out_var label)
  gdfs_help(help ${ARGN})
  gdfs_help_lines(lines "${help}")
  set(flags)
  set(valued)
  set(args)
  set(block "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: gdfs (.*)$")
      # "gdfs set [OPTIONS] FILE [VAR]": what follows the command word(s).
      string(REPLACE "[OPTIONS]" "" usage "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "[][]" "" usage "${usage}")
      separate_arguments(words UNIX_COMMAND "${usage}")
      list(LENGTH ARGN skip)
      list(SUBLIST words ${skip} -1 args)
      list(FILTER args EXCLUDE REGEX "^SUBCOMMAND$")
    elseif(line MATCHES "^([A-Z][a-z]+):$")
      set(block "${CMAKE_MATCH_1}")
    elseif(block MATCHES "^(Options|Required)$" AND line MATCHES "^  (-[^ ]+)(( [A-Z][A-Z_]*)*)  ")
      string(REPLACE "," ";" names "${CMAKE_MATCH_1}")
      string(REGEX REPLACE " REQUIRED( |$)" "\\1" value "${CMAKE_MATCH_2}")
      string(STRIP "${value}" value)
      foreach(name IN LISTS names)
        if(value STREQUAL "")
          list(APPEND flags ${name})
        else()
          list(APPEND valued "${name}:${value}")
        endif()
      endforeach()
    endif()
  endforeach()
  list(JOIN flags " " flags)
  list(JOIN valued " " valued)
  list(JOIN args " " args)
  set(${out_var} "    ${label}) flags='${flags}' valued='${valued}' args='${args}' ;;\n" PARENT_SCOPE)
endfunction()

gdfs_commands(commands)
spec_case(cases "''")
foreach(cmd IN LISTS commands)
  spec_case(case ${cmd} ${cmd})
  string(APPEND cases "${case}")
endforeach()
list(JOIN commands " " GDFS_COMMANDS)
set(GDFS_SPEC_CASES "${cases}")
configure_file(${TEMPLATE} ${OUT} @ONLY)
