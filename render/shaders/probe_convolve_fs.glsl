// Cube convolution, fragment stage: the mean of (2 solidres + 1)^2 source directions around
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
    // At the face centre the interpolated binormal vanishes; any direction across the ray
    // does there.
    vec3 bdir = dot(binormal, binormal) > 1.0e-12 ? normalize(binormal) : normalize(cross(n, ftangent));
    vec3 b = bdir * k;
    vec3 t = normalize(tangent) * k;
    vec4 sum = vec4(0.0);
    for (int u = -solidres; u <= solidres; ++u) {
        for (int v = -solidres; v <= solidres; ++v) {
            sum += textureCube(cube, normalize(n + b * float(u) + t * float(v)));
        }
    }
    float side = float(2 * solidres + 1);
    gl_FragColor = sum / (side * side) * gl_Color;
}
