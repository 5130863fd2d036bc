// Reading a model from the sections of a content archive into the Engine's model store.
//
// Every format version (10, 20, 21, 22) and every material layout (176, 208, 240) is read
// into the current in-memory records; older layouts get fixed defaults for what they lack.
// Counts, sizes and indices are checked against what the section holds and what the arrays
// contain before anything is allocated or indexed, so a damaged model fails cleanly.
#pragma once

#include "scene/load_status.h"
#include "scene/model_format.h"

struct ContentArchive;
struct Engine;

// Reads all model sections. On success the arrays are complete, every unit processed and the
// scene prepared; on failure answers the reason (section, record, what was wrong), and what was
// read stays in the arrays for the next reset to release. Meshes are built and units processed on `workers` threads (0: as many as
// the model and the machine make useful) while the file is read; the result is the same for
// every worker count.
LoadStatus readModel(Engine& engine, ContentArchive& archive, unsigned workers = 0);
