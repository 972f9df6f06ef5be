# Writes a linker dynamic list (--dynamic-list) naming every dynamic symbol of
# the given loadable modules, those they define as well as those they use:
#   cmake -DOUT=file.list -DNM=nm -DMODULES=a.so,b.so -P dynamic_list.cmake
# A program linked with it exports, of its own symbols, exactly those: what a
# module leaves to the program binds to it, and what both define (the single
# objects of inline functions and templates, such as Asio's service ids and
# its per-thread call stack) stays one object for the two, as it would with
# every symbol exported. Names the program does not define are ignored.
string(REPLACE "," ";" MODULES "${MODULES}")

# The dynamic symbols of `lib` ("--defined-only" or "") in `var`.
function(dynamic_names lib only var)
  execute_process(COMMAND ${NM} -D -P ${only} ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D -P ${lib} failed (${rc})")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(found "")
  foreach(line IN LISTS lines)
    # "name[@version] type [value size]"
    if(line MATCHES "^([^ @]+)[^ ]* ")
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

set(names "")
foreach(module IN LISTS MODULES)
  dynamic_names(${module} "" found)
  list(APPEND names ${found})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no dynamic symbols in ${MODULES}")
endif()
set(body "/* Generated at build time from the modules' dynamic symbols. Do not edit. */\n{\n")
foreach(name IN LISTS names)
  string(APPEND body "  \"${name}\";\n")
endforeach()
string(APPEND body "};\n")
file(WRITE ${OUT}.tmp "${body}")
file(RENAME ${OUT}.tmp ${OUT})

