# SPDX-License-Identifier: GPL-3.0-or-later
# CTest: `cmake --install` into a game directory whose path needs quoting in a command line; its
# menu entry must pass desktop-file-validate and, read back, name that directory's launcher,
# working directory and icon.
#   cmake -D build_dir=<build> -D work_dir=<dir> -D validator=<desktop-file-validate> -P CheckDesktopEntry.cmake
if(NOT validator)
  message(FATAL_ERROR "desktop-file-validate was not found (package desktop-file-utils: scripts/install-deps.sh)")
endif()

set(game_dir "${work_dir}/Mes jeux/l'été \"$HOME\" à 100%")
file(REMOVE_RECURSE "${work_dir}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${build_dir}" --prefix "${game_dir}"
  OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install into '${game_dir}' failed")
endif()

set(entry "${game_dir}/vellamoria-launcher.desktop")
execute_process(COMMAND "${validator}" "${entry}" RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT status EQUAL 0 OR report)
  message(FATAL_ERROR "desktop-file-validate ${entry}:\n${report}")
endif()

file(STRINGS "${entry}" lines ENCODING UTF-8)
foreach(key Exec Path Icon)
  set(${key})
  foreach(line ${lines})
    if(line MATCHES "^${key}=(.*)$")
      set(${key} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()

# Read back as a desktop environment does: the string value's escapes, then for Exec the field
# codes and the quoting of the one argument.
function(unescape_string value out)
  string(REPLACE "\\\\" "\\" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
unescape_string("${Path}" path)
unescape_string("${Icon}" icon)
unescape_string("${Exec}" command)
string(REPLACE "%%" "%" command "${command}")
if(NOT command MATCHES "^\"(.*)\"$")
  message(FATAL_ERROR "Exec is not one quoted argument: ${Exec}")
endif()
string(REGEX REPLACE "\\\\([\"`$\\\\])" "\\1" launcher "${CMAKE_MATCH_1}")

foreach(check "launcher;${game_dir}/launcher" "path;${game_dir}" "icon;${game_dir}/Data/Menus/Launcher/Icone.png")
  list(GET check 0 name)
  list(GET check 1 expected)
  if(NOT "${${name}}" STREQUAL "${expected}")
    message(FATAL_ERROR "the menu entry's ${name} is '${${name}}', expected '${expected}'")
  endif()
endforeach()
foreach(file "${launcher}" "${icon}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "the menu entry names '${file}', which cmake --install did not lay out")
  endif()
endforeach()
