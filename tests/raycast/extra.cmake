# The ray query is compared with Intel Embree on the same world-space triangles.
find_package(embree 3 REQUIRED)
target_link_libraries(${target} PRIVATE embree)
