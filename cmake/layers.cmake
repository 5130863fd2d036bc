# The layers of the program, lowest first. A folder's code includes and calls only the folders
# before it: scene (formats, records, the model store) builds on common, the ray queries on
# the store, navigation on the ray queries, the renderer and the Engine on navigation, the
# control server on the renderer, the shell on everything. The build links each folder's
# library to the layers below it only; the layer checks fail on an include of a folder above
# (tests/check_layers.cmake) and on a library using a symbol that only a layer above defines
# (tests/check_layer_links.sh).
set(ORVALIS_LAYERS common scene raycast nav render remote app)
