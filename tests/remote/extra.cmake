# The preview picture is checked with stb_image from libstb-dev, apart from the player's own decoder.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(${target} PRIVATE PkgConfig::STB)
