# The model benchmarks build their models with the test fixtures.
if(TARGET orvalis_fixtures)
  target_link_libraries(orvalis-bench PRIVATE orvalis_fixtures)
else()
  target_sources(orvalis-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures/fixture_models.cpp
                                       ${CMAKE_SOURCE_DIR}/tests/fixtures/png_image.cpp)
  target_include_directories(orvalis-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
