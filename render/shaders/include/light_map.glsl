// The baked light at the fragment. Light-map coordinates lie in [0, 1]; the clamp leaves every
// covered fragment's coordinate as it is, but bounds the extrapolated coordinates of the lanes
// of a pixel quad that lie outside the triangle (helper lanes). Near a triangle's vanishing line
// those grow without limit, and the sampler's filter footprint, taken from the quad's
// derivatives, with them: on software rasterisers the anisotropic filter then loops over
// thousands of texels of the smallest level for nothing.
vec3 bakedLight(sampler2D map, vec2 coordinate)
{
    return texture2D(map, clamp(coordinate, 0.0, 1.0)).rgb;
}
