# SPDX-License-Identifier: GPL-3.0-or-later
# Run by `cmake --install`: writes the game directory's menu entry from desktop_template. The entry
# names the launcher, its working directory and the icon by absolute path, which only the install
# knows. DESTDIR stages the files but is no part of those paths.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}" OR CMAKE_INSTALL_PREFIX MATCHES "[\r\n]")
  message(FATAL_ERROR "The menu entry needs an absolute install prefix on one line, got '${CMAKE_INSTALL_PREFIX}'")
endif()
set(game_dir "${CMAKE_INSTALL_PREFIX}")

# A string value: a backslash is written \\.
string(REPLACE "\\" "\\\\" desktop_path "${game_dir}")
set(desktop_icon "${desktop_path}/Data/Menus/Launcher/Icone.png")

# Exec is a command line: the path in double quotes, with " ` $ \ escaped inside them; then the
# string value's own escape of \, and % doubled since it starts a field code.
string(REPLACE "\\" "\\\\" launcher_argument "${game_dir}/launcher")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\${special}" launcher_argument "${launcher_argument}")
endforeach()
string(REPLACE "\\" "\\\\" desktop_exec "\"${launcher_argument}\"")
string(REPLACE "%" "%%" desktop_exec "${desktop_exec}")

set(desktop_entry "$ENV{DESTDIR}${game_dir}/vellamoria-launcher.desktop")
message(STATUS "Installing: ${desktop_entry}")
configure_file("${desktop_template}" "${desktop_entry}" @ONLY)
