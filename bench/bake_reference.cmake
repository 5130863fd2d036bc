# The bake's error against its reference quality needs the importer.
target_link_libraries(orvalis-bench PRIVATE orvalis_importer)
