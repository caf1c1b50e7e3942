# Writes gdfs(1) from the built program's own help texts, so the page cannot
# drift from them: help2man turns `gdfs --help` into the page, and a COMMANDS
# section is made here from each `gdfs COMMAND --help`. What --help does not
# say (exit statuses in full, worked examples) comes from gdfs.h2m.
#
# cmake -DGDFS=... -DHELP2MAN=... -DEXTRA=gdfs.h2m -DOUT=gdfs.1 -DEPOCH=... -P GdfsManPage.cmake

foreach(var GDFS HELP2MAN EXTRA OUT EPOCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GdfsManPage.cmake needs -D${var}=...")
  endif()
endforeach()

function(run_help out_var)
  execute_process(COMMAND ${GDFS} ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gdfs ${ARGN} --help failed (${rc}): ${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Text for roff: backslashes and hyphens escaped (so options copy as typed), and
# no line may start with a control character.
function(roff_text out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The commands, in the order the top-level help lists them.
run_help(top)
string(REPLACE ";" "\\;" top "${top}")
string(REPLACE "\n" ";" top_lines "${top}")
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

# One subsection per command: its summary, usage, arguments and options as
# tagged paragraphs, its example lines as they are, and any other remark.
set(section "[COMMANDS]\nEvery command prints its own help with\n.BR \"gdfs \\fICOMMAND\\fB \\-\\-help\" .\n")
foreach(cmd IN LISTS commands)
  run_help(help ${cmd})
  string(REPLACE ";" "\\;" help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  string(APPEND section ".SS \"gdfs ${cmd}\"\n")
  set(block "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      # A blank line ends a paragraph of remarks.
      if(block STREQUAL "remarks")
        set(block "")
      endif()
      continue()
    elseif(line MATCHES "^Usage: (.*)$")
      roff_text(usage "${CMAKE_MATCH_1}")
      string(APPEND section ".PP\n.B ${usage}\n")
    elseif(line MATCHES "^(Positionals|Options|Required|Example|Examples):$")
      if(block STREQUAL "example")
        string(APPEND section ".fi\n.RE\n")
      endif()
      set(block "${CMAKE_MATCH_1}")
      if(block MATCHES "^Example")
        string(APPEND section ".PP\n${block}:\n.RS\n.nf\n")
        set(block "example")
      endif()
    elseif(block STREQUAL "example" AND line MATCHES "^  (.*)$")
      roff_text(text "${CMAKE_MATCH_1}")
      string(APPEND section "${text}\n")
    elseif(block MATCHES "^(Positionals|Options|Required)$" AND line MATCHES "^  ([^ ].*[^ ])  +([^ ].*)$")
      # "FILE TEXT REQUIRED", "--record N": the name in bold, its value's
      # name in italics; CLI11's type and REQUIRED marks say nothing the
      # usage line does not.
      set(name "${CMAKE_MATCH_1}")
      set(desc "${CMAKE_MATCH_2}")
      string(REGEX REPLACE " (TEXT|REQUIRED)( |$)" "\\2" name "${name}")
      string(REGEX REPLACE " (TEXT|REQUIRED)( |$)" "\\2" name "${name}")
      roff_text(desc "${desc}")
      if(name MATCHES "^([^ ]+) (.+)$")
        roff_text(flag "${CMAKE_MATCH_1}")
        roff_text(value "${CMAKE_MATCH_2}")
        string(APPEND section ".TP\n.BI \"${flag} \" ${value}\n${desc}\n")
      else()
        roff_text(flag "${name}")
        string(APPEND section ".TP\n.B ${flag}\n${desc}\n")
      endif()
    elseif(block STREQUAL "remarks")
      # The help wraps its remarks at 80 columns; roff fills them again.
      roff_text(text "${line}")
      string(APPEND section "${text}\n")
    else()
      if(block STREQUAL "example")
        string(APPEND section ".fi\n.RE\n")
      endif()
      set(block "remarks")
      roff_text(text "${line}")
      string(APPEND section ".PP\n${text}\n")
    endif()
  endforeach()
  if(block STREQUAL "example")
    string(APPEND section ".fi\n.RE\n")
  endif()
endforeach()

get_filename_component(out_dir "${OUT}" DIRECTORY)
set(commands_h2m "${out_dir}/gdfs-commands.h2m")
file(WRITE "${commands_h2m}" "${section}")

set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr
    "--name=check, compare and patch GDFS backup files"
    --include=${commands_h2m} --include=${EXTRA}
    --output=${OUT} ${GDFS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
