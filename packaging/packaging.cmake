# Installation and the Debian package.
#
#   cmake --install <build> [--prefix DIR]   binaries, the world add-on's packs, the example
#                                            configuration, README, and the systemd user unit
#   cpack -G DEB (in the build directory)    tamiro-native_<version>_<arch>.deb, under /usr
include(GNUInstallDirs)

install(TARGETS tamiro-native tamiro-sim tamiro-addon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The world add-on as its build leaves it (scripts/setup.sh addon): both packs, which
# tamiro-addon finds relative to itself, and the .mcaddon for importing by hand. A package
# without them would install nothing into the game, so an unbuilt add-on stops the install.
set(addon_built ${PROJECT_SOURCE_DIR}/addon/dist/Tamiro-Bedrock.mcaddon)
install(CODE "
  if(NOT EXISTS \"${addon_built}\" OR NOT EXISTS \"${PROJECT_SOURCE_DIR}/addon/behavior_pack/scripts/main.js\")
    message(FATAL_ERROR \"The world add-on is not built: run `bash scripts/setup.sh addon` first.\")
  endif()
")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/addon/behavior_pack ${PROJECT_SOURCE_DIR}/addon/resource_pack
        DESTINATION ${TAMIRO_ADDON_SHARE})
install(FILES ${addon_built} DESTINATION ${TAMIRO_ADDON_SHARE})
install(FILES ${PROJECT_SOURCE_DIR}/config.example.json ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The unit names the installed files by full paths, so it is written when the prefix is known:
# at install time, for `--prefix` and for the package alike. systemd looks for user units under
# <prefix>/lib/systemd/user, whatever the libdir is.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(CMAKE_INSTALL_FULL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/tamiro-native.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/tamiro-native.service.in\" \"\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamiro-native)
set(CPACK_PACKAGE_VENDOR "tamiro-native")
set(CPACK_PACKAGE_CONTACT "tamiro-native maintainers <tamiro-native@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local companion service for Minecraft Bedrock Edition")
# Installed with DESTDIR under /usr, so that the unit written at install time names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# Debian's synopsis is the summary above; this is the paragraph under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The game joins it over a loopback WebSocket (/connect 127.0.0.1:8765/ws). It gives the
player's world a Russian-speaking companion that answers chat, and optionally speech, with an
OpenAI-compatible chat-completion service, and acts in the world through the Tamiro behaviour
pack. Includes tamiro-addon, which installs that pack and its resource pack into the game
(/usr/share/tamiro-native/addon holds both and the .mcaddon), and tamiro-sim, which stands in
for the game to try the service without one.")
# The libraries the two programs link, with the versions dpkg-shlibdeps finds for them on
# Debian 12, and libcurl4, which the service opens on its first HTTP call (7.80 for
# curl_url_strerror), so no tool would find it; ffmpeg captures the microphone and plays spoken
# answers, which the service can do without. The push-to-talk key comes through libX11 (1.7 for
# XSetIOErrorExitHandler), libXi and libevdev; tamiro-sim presses it with xdotool.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libboost-json1.81.0 (>= 1.81.0), libc6 (>= 2.34), libcurl4 (>= 7.80.0), libevdev2 (>= 0.9.1), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libx11-6 (>= 2:1.7.0), libxi6 (>= 2:1.2.99.4), libzip4 (>= 1.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdotool")
include(CPack)
