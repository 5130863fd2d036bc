// GLSL of the post-processing chain and of the probe convolution, carried as plain text.
#include "render/shaders/post_shaders.h"

// Turns the rendered picture into the final one, and averages cube maps with a separate shader
// pair. The bright pass keeps the luminous parts, each blur half spreads them along one axis, and
// the composite blends the result with the scene picture. The bright pass already applies grade,
// so the composite grades the scene colour alone; the two copies of grade must stay equal or the
// bloom shifts in tone against the picture. The cutoff is a soft edge: with bloomcutoff 0.6, a
// luminance of 0.5 gives 0, 0.55 gives half and 0.6 passes whole.
const char* const POST_BRIGHT_PASS_FS = R"glsl(// Bright pass: keeps what is brighter than the cutoff, graded like the final picture.
uniform sampler2D albedo;
uniform vec4 pp;            // exposure, contrast, saturation, colour temperature
uniform vec4 whitepoint;
uniform float bloomcutoff;

const vec3 LUMA = vec3(0.299, 0.587, 0.114);

vec3 grade(vec3 col)
{
    vec3 x = col * (pp.x + 1.0);
    vec3 i = vec3(dot(x, LUMA));
    vec3 s = mix(i, x, pp.z + 1.0);
    return mix(vec3(0.5), s, pp.y + 1.0);
}

void main()
{
    vec4 col = texture2D(albedo, gl_TexCoord[0].st) * whitepoint;
    col.rgb *= smoothstep(bloomcutoff - 0.1, bloomcutoff, dot(col.rgb, LUMA));
    gl_FragColor = vec4(grade(col.rgb), 1.0);
}
)glsl";

// The centre weight plus twice the three outer ones is 0.160949 + 2 * 0.419525, about 1, so the
// blur spreads light without brightening or dimming it; changed weights must keep that sum. The
// offsets in goffset.xyz are texture coordinates, not texels, and the outer taps need linear
// filtering to blend two texels each.
const char* const POST_BLUR_H_FS = R"glsl(// Horizontal half of the separable bloom blur: seven taps, the outer six between texel pairs.
uniform sampler2D albedo;
uniform vec4 goffset;

void main()
{
    vec2 c = gl_TexCoord[0].st;
    vec3 sum = texture2D(albedo, c).rgb * 0.160949;
    sum += (texture2D(albedo, c + vec2(goffset.x, 0.0)).rgb + texture2D(albedo, c - vec2(goffset.x, 0.0)).rgb) * 0.155997;
    sum += (texture2D(albedo, c + vec2(goffset.y, 0.0)).rgb + texture2D(albedo, c - vec2(goffset.y, 0.0)).rgb) * 0.142037;
    sum += (texture2D(albedo, c + vec2(goffset.z, 0.0)).rgb + texture2D(albedo, c - vec2(goffset.z, 0.0)).rgb) * 0.121491;
    gl_FragColor = vec4(sum, 1.0);
}
)glsl";

// Uses the same weights as the horizontal half, and both must change together or the glow
// stretches along one axis. Here goffset steps along t, so a texel is one over the height rather
// than the width.
const char* const POST_BLUR_V_FS = R"glsl(// Vertical half of the separable bloom blur: seven taps, the outer six between texel pairs.
uniform sampler2D albedo;
uniform vec4 goffset;

void main()
{
    vec2 c = gl_TexCoord[0].st;
    vec3 sum = texture2D(albedo, c).rgb * 0.160949;
    sum += (texture2D(albedo, c + vec2(0.0, goffset.x)).rgb + texture2D(albedo, c - vec2(0.0, goffset.x)).rgb) * 0.155997;
    sum += (texture2D(albedo, c + vec2(0.0, goffset.y)).rgb + texture2D(albedo, c - vec2(0.0, goffset.y)).rgb) * 0.142037;
    sum += (texture2D(albedo, c + vec2(0.0, goffset.z)).rgb + texture2D(albedo, c - vec2(0.0, goffset.z)).rgb) * 0.121491;
    gl_FragColor = vec4(sum, 1.0);
}
)glsl";

// The scene picture and depth are sampled at st, the bloom image and the vignette at pq. The depth
// term undoes the perspective projection: z = 1 gives 4 / 4 = 1 and z = 0 gives 4 / dof.z, each
// then stretched by the ray's length, so dof.x and dof.y are fractions of the far distance too.
// For the vignette, limits 0.8 and 0.3 at distance 0.55 give t = 0.5 and v = 0.5. The gamma table
// is read last, once per channel, because the mixing must happen on the values before the curve.
const char* const POST_COMPOSITE_FS = R"glsl(// Final composite: grading, depth of field against the blurred image, bloom, vignette, gamma.
uniform sampler1D gamma;
uniform sampler2D albedo;
uniform sampler2D bloom;
uniform sampler2D zvalues;
uniform vec4 dof;           // focus, blur range, far distance, unused
uniform vec4 pp;            // exposure, contrast, saturation, colour temperature
uniform vec4 whitepoint;
uniform float bloomamount;
uniform vec2 viglimits;     // distance where darkening is complete, distance where it starts

const vec3 LUMA = vec3(0.299, 0.587, 0.114);

vec3 grade(vec3 col)
{
    vec3 x = col * (pp.x + 1.0);
    vec3 i = vec3(dot(x, LUMA));
    vec3 s = mix(i, x, pp.z + 1.0);
    return mix(vec3(0.5), s, pp.y + 1.0);
}

void main()
{
    vec4 col = texture2D(albedo, gl_TexCoord[0].st) * whitepoint;
    vec3 g = grade(col.rgb);
    vec3 b = texture2D(bloom, gl_TexCoord[0].pq).rgb;
    float z = texture2D(zvalues, gl_TexCoord[0].st).r;

    // Distance along the view ray as a fraction of the far distance (near plane at 4).
    float e = length(gl_TexCoord[1].xyz) * 4.0 / (dof.z - z * (dof.z - 4.0));
    float f = clamp(abs(e - dof.x) / dof.y, 0.0, 1.0);

    // The limits run downwards (start above end), so the smoothstep is spelled out: the
    // built-in leaves a falling edge undefined.
    float t = clamp((distance(gl_TexCoord[0].pq, vec2(0.5)) - viglimits.x) / (viglimits.y - viglimits.x), 0.0, 1.0);
    float v = t * t * (3.0 - 2.0 * t);

    vec3 c = (mix(g, b, f) + b * bloomamount) * v;
    gl_FragColor = vec4(texture1D(gamma, c.r).r, texture1D(gamma, c.g).g, texture1D(gamma, c.b).b, col.a);
}
)glsl";

// The binormal is linear in the normal, so its interpolated value shrinks to zero where the ray
// meets the face normal; the fragment stage tests for exactly that. The vectors are left
// unnormalised here, since interpolation would change their lengths anyway.
const char* const PROBE_CONVOLVE_VS = R"glsl(// Cube convolution, vertex stage: the quad's normals are the face's view rays.
uniform vec3 fnormal;
uniform vec3 ftangent;

varying vec3 normal;
varying vec3 binormal;
varying vec3 tangent;

void main()
{
    gl_Position = ftransform();
    gl_FrontColor = gl_Color;
    normal = gl_Normal;
    binormal = cross(normal, fnormal);
    tangent = cross(normal, binormal);
}
)glsl";

// All directions count equally: solidres 2 takes 5 * 5 = 25 samples, and solidres 0 takes just the
// ray itself. The cost grows with the square, for every pixel of the face. The factor k is the
// full step at the face centre and about 0.577 of it at a corner, where the ray is most slanted.
// Dividing by side * side keeps a uniform cube unchanged before gl_Color scales it.
const char* const PROBE_CONVOLVE_FS = R"glsl(// Cube convolution, fragment stage: the mean of (2 solidres + 1)^2 source directions around
// the view ray, spaced step apart (scaled by the ray's slant to the face).
uniform samplerCube cube;
uniform float step;
uniform int solidres;
uniform vec3 fnormal;
uniform vec3 ftangent;

varying vec3 normal;
varying vec3 binormal;
varying vec3 tangent;

void main()
{
    vec3 n = normalize(normal);
    float k = step * dot(n, fnormal);
    vec3 bdir;
    vec3 tdir;
    if (dot(binormal, binormal) > 1.0e-12) {
        bdir = normalize(binormal);
        tdir = normalize(tangent);
    } else {
        // At the face centre the interpolated frame vanishes; any frame around the ray does.
        bdir = normalize(cross(n, ftangent));
        tdir = cross(n, bdir);
    }
    vec3 b = bdir * k;
    vec3 t = tdir * k;
    vec4 sum = vec4(0.0);
    for (int u = -solidres; u <= solidres; ++u) {
        for (int v = -solidres; v <= solidres; ++v) {
            sum += textureCube(cube, normalize(n + b * float(u) + t * float(v)));
        }
    }
    float side = float(2 * solidres + 1);
    gl_FragColor = sum / (side * side) * gl_Color;
}
)glsl";
