// Default programs for a model without point lights: albedo x material colour x light map.
uniform sampler2D albedo;
uniform sampler2D lmap;

varying vec4 texcoord;

#include "material_texture.glsl"

#include "light_map.glsl"

#include "fog.glsl"

void main()
{
    vec4 base = materialTexel(albedo, texcoord.xy) * gl_Color;
    vec3 colour = base.rgb * bakedLight(lmap, texcoord.zw);
    gl_FragColor = vec4(mix(colour, gl_Fog.color.rgb, fogFactor()), base.a);
}
