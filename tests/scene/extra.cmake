# The model tests build their models with the standard fixtures and run the built orvalis-pack.
target_link_libraries(${target} PRIVATE orvalis_fixtures)
add_dependencies(${target} orvalis-pack)
# The crafted JPEG and BMP images are written with stb_image_write from libstb-dev.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(${target} PRIVATE PkgConfig::STB)
