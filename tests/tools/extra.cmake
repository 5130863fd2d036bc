# The tools tests use the importer library.
target_link_libraries(${target} PRIVATE orvalis_importer)
# The tool tests run the built orvalis-pack.
add_dependencies(${target} orvalis-pack)
# The sample walk reads the built model into an Engine as the player would.
target_link_libraries(${target} PRIVATE orvalis_fixtures)
