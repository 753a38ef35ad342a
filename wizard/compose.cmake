# Composes one shipped Windows PowerShell script from its modules:
#
#   cmake -DROOT=<source tree> -DMANIFEST=<list> -DOUT=<script> [-DICON=<.ico>] -P compose.cmake
#
# MANIFEST names the modules, one path a line relative to ROOT (lines starting with #
# are comments), the module with the script's parameters first. OUT becomes one
# standalone file: a byte-order mark, a line naming where it comes from, then every
# module in order without its own byte-order mark. Nothing is dot-sourced at run time.
# The marker @TOLVIK_ICON_BASE64@ (wizard/common/Icon.ps1) becomes ICON's bytes in
# base64; a script that holds the marker needs ICON.
foreach(var ROOT MANIFEST OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compose.cmake: ${var} is required")
  endif()
endforeach()

string(ASCII 239 187 191 bom)
file(STRINGS ${MANIFEST} entries)
file(RELATIVE_PATH manifest_name ${ROOT} ${MANIFEST})
set(text "${bom}# Built from the modules listed in ${manifest_name}: edit those, not this file.\n")
set(first TRUE)
foreach(entry IN LISTS entries)
  string(STRIP "${entry}" entry)
  if(entry STREQUAL "" OR entry MATCHES "^#")
    continue()
  endif()
  if(NOT EXISTS ${ROOT}/${entry})
    message(FATAL_ERROR "compose.cmake: ${manifest_name} names ${entry}, which does not exist")
  endif()
  file(READ ${ROOT}/${entry} module)
  string(FIND "${module}" "${bom}" at)
  if(at EQUAL 0)
    string(SUBSTRING "${module}" 3 -1 module)
  endif()
  if(NOT first)
    string(APPEND text "\n")
  endif()
  set(first FALSE)
  string(APPEND text "${module}")
endforeach()
string(FIND "${text}" "@TOLVIK_ICON_BASE64@" at)
if(NOT at EQUAL -1)
  if(NOT DEFINED ICON OR NOT EXISTS "${ICON}")
    message(FATAL_ERROR "compose.cmake: ${manifest_name} carries the icon, and ICON names no file")
  endif()
  execute_process(COMMAND base64 -w 0 ${ICON} OUTPUT_VARIABLE encoded RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR encoded STREQUAL "")
    message(FATAL_ERROR "compose.cmake: base64 of ${ICON} failed")
  endif()
  string(REPLACE "@TOLVIK_ICON_BASE64@" "${encoded}" text "${text}")
endif()
# Written whole, then moved: a reader never sees half a script.
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
