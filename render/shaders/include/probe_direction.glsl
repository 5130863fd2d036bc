// The reflected ray traced to the sphere of the probe's reach around its capture point, so
// that nearby surfaces reflect at the right place; the sky (reach 0) is infinitely far.
// Needs the uniform lightviewpos and the varying worldPos.
vec3 probeDirection(vec3 r)
{
    if (lightviewpos.w <= 0.0) return r;
    vec3 o = worldPos - lightviewpos.xyz;
    float b = dot(o, r);
    float c = dot(o, o) - lightviewpos.w * lightviewpos.w;
    return o + r * (sqrt(max(b * b - c, 0.0)) - b);
}
