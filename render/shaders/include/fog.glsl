// Fog by the fragment's eye-space depth, the distance fixed-function fog uses, taken from its
// window depth through the (symmetric) projection: exact across large triangles and no output
// of the vertex stage.
float fogFactor()
{
    float z = gl_FragCoord.z * 2.0 - 1.0;
    mat4 p = gl_ProjectionMatrixInverse;
    float depth = -(p[2].z * z + p[3].z) / (p[2].w * z + p[3].w);
    return clamp((depth * gl_Fog.density - gl_Fog.start) * gl_Fog.scale, 0.0, 1.0);
}
