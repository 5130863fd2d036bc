# The navigation tests write their models with the model writer of the fixture library.
target_link_libraries(${target} PRIVATE orvalis_fixtures)
