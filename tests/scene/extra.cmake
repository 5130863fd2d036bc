# The model tests build their models with the standard fixtures and run the built orvalis-pack.
target_link_libraries(${target} PRIVATE orvalis_fixtures)
add_dependencies(${target} orvalis-pack)
