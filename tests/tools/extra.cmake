# The tools tests use the importer library.
target_link_libraries(${target} PRIVATE orvalis_importer)
