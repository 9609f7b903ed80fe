# Test binaries, one per folder of tests/. Each links only what it exercises, so a folder's
# tests build without the rest of the program.
tamiro_tests(util LIBS tamiro_util)
tamiro_tests(update LIBS tamiro_update SUPPORT http_stub)
tamiro_tests(link LIBS tamiro SUPPORT game)
tamiro_tests(app LIBS tamiro SUPPORT game)
tamiro_tests(dialogue LIBS tamiro SUPPORT game)
tamiro_tests(services LIBS tamiro_services SUPPORT http_stub)
tamiro_tests(voice LIBS tamiro SUPPORT http_stub)
