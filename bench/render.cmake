# The renderer's and the walkthrough's benchmarks build their models with the standard fixture
# library of the tests (the walkthrough also with the importer); without the tests
# (ORVALIS_TESTS off) they are left out.
if(TARGET orvalis_fixtures AND TARGET orvalis_importer)
  target_sources(orvalis-bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/one_draw_reference.cpp)
  target_link_libraries(orvalis-bench PRIVATE orvalis_fixtures orvalis_importer)
else()
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/render_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/walkthrough_bench.cpp
                              PROPERTIES HEADER_FILE_ONLY TRUE)
endif()
