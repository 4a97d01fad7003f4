# SPDX-License-Identifier: GPL-3.0-or-later
# `cmake --install <build> --prefix <game directory>` lays out a ready game directory: the
# launcher at its top, the pictures under Data/Menus/Launcher/ (installed by tools/pictures),
# default settings files, which never replace the ones a player already has, and the update key
# maj.pub when the build names one (CLE_PUBLIQUE_MAJ).

install(TARGETS launcher update-game RUNTIME DESTINATION .)

foreach(settings_file configuration.conf liste_resolution.conf)
  set(default_settings "${CMAKE_CURRENT_LIST_DIR}/../demo/game/${settings_file}")
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${settings_file}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${settings_file}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" TYPE FILE FILES \"${default_settings}\")
    endif()
  ")
endforeach()

# The operator's update key: with it the launcher installs only what the operator signed.
if(CLE_PUBLIQUE_MAJ)
  install(FILES "${CLE_PUBLIQUE_MAJ}" DESTINATION . RENAME maj.pub)
endif()

# The publishing tool belongs on the server side, not in a game directory: it is installed only
# on request, with `cmake --install <build> --component tools --prefix <dir>` (to <dir>/bin).
if(TARGET publish-update)
  install(TARGETS publish-update RUNTIME DESTINATION bin COMPONENT tools EXCLUDE_FROM_ALL)
endif()
