// Placeholder until the post chain lands: it never makes a target, so frames go straight to
// the window and there is nothing to release.
#include "render/post_chain.h"

int PostChain::beginFrame(uint32_t, uint32_t, int) { return 0; }
bool PostChain::hasSceneTarget() const { return false; }
void PostChain::run(const PostRunParams&) {}
void PostChain::release() { program = -1; }
