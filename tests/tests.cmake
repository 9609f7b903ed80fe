# Test binaries, one per folder of tests/. Each links only what it exercises, so a folder's
# tests build without the rest of the program.
if(TARGET support_speech_stub)
  target_link_libraries(support_speech_stub PUBLIC support_http_stub)
endif()
if(TARGET support_xvfb)
  target_link_libraries(support_xvfb PUBLIC support_program)
endif()
tamiro_tests(util LIBS tamiro_util)
tamiro_tests(update LIBS tamiro_update SUPPORT http_stub)
tamiro_tests(link LIBS tamiro SUPPORT game service connected)
tamiro_tests(app LIBS tamiro SUPPORT game service program speech_stub http_stub)
if(TARGET support_chat_stub)
  target_link_libraries(support_chat_stub PUBLIC support_http_stub)
endif()
tamiro_tests(dialogue LIBS tamiro SUPPORT game service connected chat_stub http_stub)
tamiro_tests(bridge LIBS tamiro SUPPORT game service connected)
tamiro_tests(history LIBS tamiro_dialogue)
tamiro_tests(services LIBS tamiro_services SUPPORT speech_stub http_stub)
tamiro_tests(voice LIBS tamiro SUPPORT game service connected speech_stub chat_stub http_stub pulse xvfb)
tamiro_tests(crypto LIBS tamiro_link tamiro_sim_core)
# The pure text and audio-frame rules.
tamiro_tests(text LIBS tamiro_dialogue tamiro_voice)
# Hostile peers and faults of the outside services, over real sockets.
tamiro_tests(hostile LIBS tamiro SUPPORT game service connected chat_stub http_stub)
# The soak run drives the real binary for a few minutes; scripts/soak.sh runs it, ctest does not.
if(TARGET support_program AND TARGET support_chat_stub)
  add_executable(tamiro-soak ${PROJECT_SOURCE_DIR}/tests/soak/soak_main.cpp)
  target_include_directories(tamiro-soak PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tamiro-soak PRIVATE support_program support_game support_chat_stub support_http_stub)
  tamiro_pch(tamiro-soak)
endif()
# tamiro-sim against the real service: by script, and in a terminal under tmux.
tamiro_tests(sim LIBS tamiro_sim_core SUPPORT game service program chat_stub http_stub speech_stub pulse xvfb)
if(TARGET test-sim)
  add_dependencies(test-sim tamiro-sim)
  target_compile_definitions(test-sim PRIVATE TAMIRO_SIM_BINARY="$<TARGET_FILE:tamiro-sim>")
endif()
# The world add-on (addon/): the build compiles its TypeScript when Node and the add-on's
# packages are there (scripts/setup.sh runs `npm ci` before configuring), and ctest runs its
# node:test suite. tamiro-sim's test runs it with --addon.
find_program(NODE_EXECUTABLE node)
set(addon_dir ${PROJECT_SOURCE_DIR}/addon)
if(NODE_EXECUTABLE AND EXISTS ${addon_dir}/node_modules/typescript/package.json)
  file(GLOB addon_sources CONFIGURE_DEPENDS ${addon_dir}/src/*.ts)
  # src/catalogue.ts is the build's own, written from the action catalogue.
  list(FILTER addon_sources EXCLUDE REGEX "/catalogue\\.ts$")
  file(GLOB addon_tests CONFIGURE_DEPENDS ${addon_dir}/tests/*.test.mjs)
  add_custom_command(OUTPUT ${addon_dir}/behavior_pack/scripts/main.js
    COMMAND ${NODE_EXECUTABLE} tools/build.mjs --compile-only
    WORKING_DIRECTORY ${addon_dir}
    DEPENDS ${addon_sources} ${addon_dir}/tsconfig.json ${catalogue_json} ${addon_dir}/tools/catalogue.mjs
    COMMENT "Compiling the world add-on's scripts")
  add_custom_target(addon-scripts ALL DEPENDS ${addon_dir}/behavior_pack/scripts/main.js)
  add_test(NAME addon COMMAND ${NODE_EXECUTABLE} --test ${addon_tests} WORKING_DIRECTORY ${addon_dir})
  set_tests_properties(addon PROPERTIES TIMEOUT 300)
  if(TARGET test-sim)
    add_dependencies(test-sim addon-scripts)
  endif()
else()
  message(STATUS "World add-on: no node, or no addon/node_modules (npm ci there); its build and tests are left out")
endif()
# The status page in a real browser: Debian's Chromium driven from Node by playwright-core
# (tests/page; scripts/setup.sh runs `npm ci` there and installs chromium), against the real
# tamiro-native with tamiro-sim as the game.
find_program(CHROMIUM_EXECUTABLE chromium)
set(page_dir ${PROJECT_SOURCE_DIR}/tests/page)
if(NODE_EXECUTABLE AND CHROMIUM_EXECUTABLE AND EXISTS ${page_dir}/node_modules/playwright-core/package.json)
  add_test(NAME status_page.browser COMMAND ${NODE_EXECUTABLE} --test ${page_dir}/status_page.test.mjs
           WORKING_DIRECTORY ${page_dir})
  set_tests_properties(status_page.browser PROPERTIES TIMEOUT 300 ENVIRONMENT
    "TAMIRO_BINARY=$<TARGET_FILE:tamiro-native>;TAMIRO_SIM_BINARY=$<TARGET_FILE:tamiro-sim>;CHROMIUM=${CHROMIUM_EXECUTABLE}")
else()
  message(STATUS "Status page: no node, no chromium, or no tests/page/node_modules (npm ci there); its browser test is left out")
endif()
# The release tool: keys, packing and the publisher's check, and the real tamiro-release and
# tamiro-native end to end over a stand-in update host.
tamiro_tests(release LIBS tamiro_release SUPPORT program http_stub)
if(TARGET test-release)
  target_sources(test-release PRIVATE ${PROJECT_SOURCE_DIR}/tests/update/zip_writer.cpp)
  add_dependencies(test-release tamiro-release tamiro-native)
  target_compile_definitions(test-release PRIVATE
    TAMIRO_RELEASE_BINARY="$<TARGET_FILE:tamiro-release>")
endif()
# tamiro-addon over a made-up game folder, and the real binary's command line.
tamiro_tests(addon_install LIBS tamiro_addon_install SUPPORT program)
if(TARGET test-addon_install)
  add_dependencies(test-addon_install tamiro-addon)
  target_compile_definitions(test-addon_install PRIVATE
    TAMIRO_ADDON_BINARY="$<TARGET_FILE:tamiro-addon>")
  # The install's renames pass through tests/addon_install/renames.cpp, which may refuse them.
  target_link_options(test-addon_install PRIVATE -Wl,--wrap=rename,--wrap=renameat2)
endif()
# The catalogue's header is not written from a catalogue whose description leaves an action out,
# names one that is not there, or lists an action twice (tests/catalogue/*.json). CMake wraps
# its messages, so the expected words may stand on two lines.
function(catalogue_refusal name pattern)
  add_test(NAME catalogue.${name}
    COMMAND ${CMAKE_COMMAND} -DCATALOGUE=${PROJECT_SOURCE_DIR}/tests/catalogue/${name}.json
            -DHEADER=${PROJECT_BINARY_DIR}/catalogue-${name}.hpp -P ${PROJECT_SOURCE_DIR}/catalogue/header.cmake)
  set_tests_properties(catalogue.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${pattern}")
endfunction()
catalogue_refusal(unnamed_action "names[ \n]+[{]dance[}][ \n]+0[ \n]+times")
catalogue_refusal(unknown_placeholder "names[ \n]+[{]fly[}],[ \n]+which[ \n]+is[ \n]+no[ \n]+action")
catalogue_refusal(twice "the[ \n]+action[ \n]+look[ \n]+is[ \n]+there[ \n]+twice")
