/*
 * Fills the global table gl by asking the given lookup for each GL name and casting the address to
 * the type of its slot. A name without an address gets a do-nothing function of the same signature
 * and is counted and reported. The table holds null pointers until loadGlEntryPoints has run, so
 * code that may run earlier has to ask glEntryPointsLoaded before calling through it.
 */
#include "render/gl_api.h"

#include <type_traits>

GlApi gl{};

namespace {

// Set at the end of a load even when entry points were missing, because every slot can be called
// by then.
bool loaded = false;

// Stand-in for an entry point the driver does not offer: does nothing and answers zero.
template <typename R, typename... Args>
R APIENTRY doNothing(Args...) {
    // The arguments are ignored, so an output pointer is left unwritten: a caller that reads one
    // back must initialise it first, as traceShaderLog does with its length.
    if constexpr (!std::is_void_v<R>) return R{};
}

template <typename R, typename... Args>
void useStandIn(R(APIENTRY*& slot)(Args...)) {
    slot = &doNothing<R, Args...>;
}

struct Resolver {
    GlLookup lookup;
    std::FILE* report;
    int missing = 0;

    // Name and slot are paired only by the caller. The cast follows the slot's type, so a name set
    // against the wrong slot would still compile.
    template <typename Fn>
    void operator()(const char* name, Fn& slot) {
        auto address = lookup(name);
        if (address) {
            slot = reinterpret_cast<Fn>(address);
            return;
        }
        ++missing;
        // With a null report the missing names are still counted, just not printed.
        if (report) std::fprintf(report, "GL entry point not available: %s\n", name);
        useStandIn(slot);
    }
};

}  // namespace

int loadGlEntryPoints(GlLookup lookup, std::FILE* report) {
    Resolver r{lookup, report};
    r("glActiveTexture", gl.ActiveTexture);
    r("glMultiTexCoord2f", gl.MultiTexCoord2f);
    r("glMultiTexCoord3f", gl.MultiTexCoord3f);
    r("glShaderSource", gl.ShaderSource);
    r("glCompileShader", gl.CompileShader);
    r("glLinkProgram", gl.LinkProgram);
    r("glGetUniformLocation", gl.GetUniformLocation);
    r("glUniform1i", gl.Uniform1i);
    r("glUniform1f", gl.Uniform1f);
    r("glUniform2f", gl.Uniform2f);
    r("glUniform3f", gl.Uniform3f);
    r("glUniform4f", gl.Uniform4f);
    r("glBindAttribLocation", gl.BindAttribLocation);
    r("glUniform1fv", gl.Uniform1fv);
    r("glUniform2fv", gl.Uniform2fv);
    r("glUniformMatrix3fv", gl.UniformMatrix3fv);
    r("glUniformMatrix4fv", gl.UniformMatrix4fv);
    r("glGenFramebuffersEXT", gl.GenFramebuffersEXT);
    r("glBindFramebufferEXT", gl.BindFramebufferEXT);
    r("glDeleteFramebuffersEXT", gl.DeleteFramebuffersEXT);
    r("glFramebufferTexture2DEXT", gl.FramebufferTexture2DEXT);
    r("glGenRenderbuffersEXT", gl.GenRenderbuffersEXT);
    r("glBindRenderbufferEXT", gl.BindRenderbufferEXT);
    r("glRenderbufferStorageEXT", gl.RenderbufferStorageEXT);
    r("glRenderbufferStorageMultisampleEXT", gl.RenderbufferStorageMultisampleEXT);
    r("glFramebufferRenderbufferEXT", gl.FramebufferRenderbufferEXT);
    r("glDeleteRenderbuffersEXT", gl.DeleteRenderbuffersEXT);
    r("glCheckFramebufferStatusEXT", gl.CheckFramebufferStatusEXT);
    r("glGenerateMipmapEXT", gl.GenerateMipmapEXT);
    r("glBlitFramebufferEXT", gl.BlitFramebufferEXT);
    r("glCreateProgram", gl.CreateProgram);
    r("glCreateShader", gl.CreateShader);
    r("glGetObjectParameterivARB", gl.GetObjectParameterivARB);
    r("glGetInfoLogARB", gl.GetInfoLogARB);
    r("glAttachShader", gl.AttachShader);
    r("glDeleteShader", gl.DeleteShader);
    r("glUseProgram", gl.UseProgram);
    r("glDeleteProgram", gl.DeleteProgram);
    r("glGenBuffers", gl.GenBuffers);
    r("glBindBuffer", gl.BindBuffer);
    r("glBufferData", gl.BufferData);
    r("glDeleteBuffers", gl.DeleteBuffers);
    r("glClientActiveTexture", gl.ClientActiveTexture);
    r("glEnableVertexAttribArray", gl.EnableVertexAttribArray);
    r("glDisableVertexAttribArray", gl.DisableVertexAttribArray);
    r("glVertexAttribPointer", gl.VertexAttribPointer);
    loaded = true;
    return r.missing;
}

bool glEntryPointsLoaded() { return loaded; }
