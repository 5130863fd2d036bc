# The layers of the program, lowest first. A folder's code includes and calls only the folders
# before it: scene (formats, records, the model store) builds on common, the ray queries on
# the store, navigation on the ray queries, the renderer and the Engine on navigation, the
# control server on the renderer, the shell on everything. The build links each folder's
# library to the layers below it, and the layer check (tests/check_layers.cmake) fails on an
# include of a folder above.
set(ORVALIS_LAYERS common scene raycast nav render remote app)

# The includes that still reach up, "FILE HEADER" each, until their code moves down: the control
# server's endpoints drive the shell. The check fails on an entry that no longer occurs, so the
# list only shrinks.
set(ORVALIS_UPWARD_INCLUDES
  "remote/endpoints.cpp app/shell_state.h"
  "remote/endpoints.cpp app/viewer.h"
)

# The folder pairs of those includes, "FROM TO" each.
set(ORVALIS_UPWARD_LINKS)
foreach(entry ${ORVALIS_UPWARD_INCLUDES})
  string(REGEX REPLACE "^([a-z]+)/[^ ]* ([a-z]+)/.*$" "\\1 \\2" pair "${entry}")
  list(APPEND ORVALIS_UPWARD_LINKS "${pair}")
endforeach()
list(REMOVE_DUPLICATES ORVALIS_UPWARD_LINKS)
