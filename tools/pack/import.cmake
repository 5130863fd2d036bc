# The import and sample commands are built on the importer library.
target_link_libraries(orvalis-pack PRIVATE orvalis_importer)
