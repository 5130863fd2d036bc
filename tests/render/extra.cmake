# The renderer's pixel tests build their models with the standard fixture library.
target_link_libraries(${target} PRIVATE orvalis_fixtures)
# The sample house test bakes the built-in sample with the importer.
if(TARGET orvalis_importer)
  target_link_libraries(${target} PRIVATE orvalis_importer)
endif()
