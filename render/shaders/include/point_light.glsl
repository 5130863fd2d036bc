// Lambert with inverse-square fall-off, the measure the model store ranks lights by.
// Needs the varying worldPos.
vec3 pointLight(vec4 position, vec4 colour, vec3 n)
{
    vec3 d = position.xyz - worldPos;
    float dd = max(dot(d, d), 1.0e-4);
    return colour.rgb * (max(dot(n, d), 0.0) * inversesqrt(dd) / dd);
}
