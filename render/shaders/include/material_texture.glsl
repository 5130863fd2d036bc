// A material texture at the fragment. Material coordinates tile without bound, so no clamp can
// tame the helper lanes of a pixel quad: near a triangle's vanishing line their extrapolated
// coordinates, and with them the derivatives the sampler takes its filter footprint from, grow
// without limit, and an anisotropic filter (on software rasterisers a loop over the footprint's
// texels) then walks thousands of repeats of the smallest level for one pixel. Where explicit
// gradients are available, each derivative is cut to at most MAX_REPEATS_PER_PIXEL repeats of
// the texture: any footprint that long already selects the smallest level, so no covered
// fragment's colour changes, but the filter's work stays bounded.
#ifdef GRADIENTS
const float MAX_REPEATS_PER_PIXEL = 4.0;
vec2 boundedDerivative(vec2 d)
{
    float len = length(d);
    return len > MAX_REPEATS_PER_PIXEL ? d * (MAX_REPEATS_PER_PIXEL / len) : d;
}
vec4 materialTexel(sampler2D map, vec2 coordinate)
{
    return texture2DGradARB(map, coordinate, boundedDerivative(dFdx(coordinate)),
                            boundedDerivative(dFdy(coordinate)));
}
#else
vec4 materialTexel(sampler2D map, vec2 coordinate)
{
    return texture2D(map, coordinate);
}
#endif
