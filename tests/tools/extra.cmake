# The tools tests use the importer library.
target_link_libraries(${target} PRIVATE orvalis_importer)
# The tool tests run the built orvalis-pack.
add_dependencies(${target} orvalis-pack)
