# The renderer's pixel tests build their models with the standard fixture library.
target_link_libraries(${target} PRIVATE orvalis_fixtures)
