# The seeds come from the watermark fixture, written by orvalis-fixture from this build.
add_dependencies(${target} orvalis-fixture)
