# SPDX-License-Identifier: GPL-3.0-or-later
# `cmake --install <build> --prefix <game directory>` lays out a ready game directory: the
# launcher at its top, the pictures and the game's icon under Data/Menus/Launcher/ (installed by
# tools/pictures), default settings files, which never replace the ones a player already has, a
# menu entry, and the update key maj.pub when the build names one (CLE_PUBLIQUE_MAJ).

install(TARGETS launcher update-game RUNTIME DESTINATION .)

foreach(settings_file configuration.conf liste_resolution.conf)
  set(default_settings "${PROJECT_SOURCE_DIR}/game-defaults/${settings_file}")
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${settings_file}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${settings_file}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" TYPE FILE FILES \"${default_settings}\")
    endif()
  ")
endforeach()

# A menu entry that starts the launcher in the game directory, with the icon drawn among the
# pictures: a player copies it to ~/.local/share/applications (README.md).
install(CODE "
  set(desktop_template \"${CMAKE_CURRENT_LIST_DIR}/vellamoria-launcher.desktop.in\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallDesktopEntry.cmake\")
")

# The operator's update key: with it the launcher installs only what the operator signed.
if(CLE_PUBLIQUE_MAJ)
  install(FILES "${CLE_PUBLIQUE_MAJ}" DESTINATION . RENAME maj.pub)
endif()

# The publishing tool belongs on the server side, not in a game directory: it is installed only
# on request, with `cmake --install <build> --component tools --prefix <dir>` (to <dir>/bin).
install(TARGETS publish-update RUNTIME DESTINATION bin COMPONENT tools EXCLUDE_FROM_ALL)

if(LAUNCHER_BUILD_TESTS)
  # The menu entry of a real install, in a game directory whose path needs quoting.
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
  add_test(NAME desktop_entry COMMAND ${CMAKE_COMMAND} -D build_dir=${CMAKE_BINARY_DIR}
    -D work_dir=${CMAKE_BINARY_DIR}/desktop-entry-test -D validator=${DESKTOP_FILE_VALIDATE}
    -P ${CMAKE_CURRENT_LIST_DIR}/CheckDesktopEntry.cmake)
  set_tests_properties(desktop_entry PROPERTIES LABELS install TIMEOUT 60)
endif()
