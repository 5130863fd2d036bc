# The renderer's benchmark builds its model with the standard fixture library of the tests;
# without the tests (ORVALIS_TESTS off) it is left out.
if(TARGET orvalis_fixtures)
  target_link_libraries(orvalis-bench PRIVATE orvalis_fixtures)
else()
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/render_bench.cpp PROPERTIES HEADER_FILE_ONLY TRUE)
endif()
