# The seeds are the standard test models, written by orvalis-fixture from this build.
add_dependencies(${target} orvalis-fixture)
