# The post chain and probe benchmarks load the standard test models; the fixture library comes
# with the tests, or is built here when the tests are not.
if(NOT TARGET orvalis_fixtures)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/fixtures ${CMAKE_BINARY_DIR}/bench-fixtures)
endif()
target_link_libraries(orvalis-bench PRIVATE orvalis_fixtures)
