# Writes the manual pages setupkit.1.gz and setupkit-COMMAND.1.gz from the tool's own
# --help texts, so that the pages say what the tool says. Run at build time:
#   cmake -DTOOL=setupkit -DOUT=folder -DVERSION=x.y.z -DSUMMARY=text -P manpages.cmake

# Help text as roff: kept as written (no filling, its columns aligned), with the
# characters roff reads as requests or escapes made literal.
function(roff_text out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # (No "^" in these patterns: CMake anchors it again behind every match.)
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "\n${text}")
  string(STRIP "${text}" text)
  # An empty line is a paragraph break in fill mode; .sp says the same in every mode.
  string(REGEX REPLACE "\n\n+" "\n.sp\n" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The first lines up to an empty line are the usage lines; "usage: " and the
# continuation lines' matching indent are dropped for the synopsis.
function(write_page name summary help see_also)
  string(FIND "${help}" "\n\n" split)
  string(SUBSTRING "${help}" 0 ${split} usage)
  string(SUBSTRING "${help}" ${split} -1 body)
  string(REGEX REPLACE "\n(usage: |       )" "\n" usage "\n${usage}")
  roff_text(usage "${usage}")
  roff_text(body "${body}")
  roff_text(summary "${summary}")
  string(TOUPPER "${name}" title)
  string(REPLACE "-" "\\-" page_name "${name}")
  set(page ".TH \"${title}\" 1 \"\" \"setupkit ${VERSION}\" \"SetupKit manual\"
.SH NAME
${page_name} \\- ${summary}
.SH SYNOPSIS
.nf
${usage}
.fi
.SH DESCRIPTION
.nf
${body}
.fi
.SH SEE ALSO
${see_also}
")
  file(WRITE "${OUT}/${name}.1" "${page}")
  execute_process(COMMAND gzip -9nf "${OUT}/${name}.1" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${OUT}/${name}.1 failed: ${result}")
  endif()
endfunction()

function(help_of out_var)
  execute_process(COMMAND "${TOOL}" ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} --help failed: ${result}")
  endif()
  set(${out_var} "${help}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
help_of(main)
# The command table of the main help: "  NAME   SUMMARY" lines after "commands:".
string(REGEX MATCH "\ncommands:\n(  [^\n]+\n)+" table "${main}")
string(REGEX MATCHALL "  [a-z-]+ +[^\n]+" rows "${table}")
set(commands "")
set(summaries "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^  ([a-z-]+) +(.*)$" "\\1" command "${row}")
  string(REGEX REPLACE "^  ([a-z-]+) +(.*)$" "\\2" summary "${row}")
  # A command whose --help is no usage text of its own (version) gets no page.
  execute_process(COMMAND "${TOOL}" ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(result EQUAL 0 AND help MATCHES "^usage: setupkit ${command} ")
    write_page("setupkit-${command}" "${summary}" "${help}" ".BR setupkit (1)")
    list(APPEND commands "${command}")
  endif()
endforeach()
set(see_also "")
foreach(command IN LISTS commands)
  string(APPEND see_also ".BR setupkit\\-${command} (1)\n")
endforeach()
write_page(setupkit "${SUMMARY}" "${main}" "${see_also}")
