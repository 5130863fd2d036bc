// Placeholder until the post chain lands: it has created nothing, so there is nothing to release.
#include "render/post_chain.h"

#include "render/engine/engine.h"

void releasePostChain(Engine& engine) { engine.post.program = -1; }
