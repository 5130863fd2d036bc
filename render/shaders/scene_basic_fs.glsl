// Default programs: albedo x material colour x (light map + two point lights).
uniform sampler2D albedo;
uniform sampler2D lmap;
uniform vec4 lightpos[2];
uniform vec4 lightcolor[2];

varying vec4 texcoord;
varying vec3 worldPos;
varying vec3 worldNormal;

#include "point_light.glsl"

#include "material_texture.glsl"

#include "light_map.glsl"

#include "fog.glsl"

void main()
{
    vec4 base = materialTexel(albedo, texcoord.xy) * gl_Color;
    vec3 n = normalize(worldNormal);
    vec3 light = bakedLight(lmap, texcoord.zw)
               + pointLight(lightpos[0], lightcolor[0], n)
               + pointLight(lightpos[1], lightcolor[1], n);
    vec3 colour = base.rgb * light;
    gl_FragColor = vec4(mix(colour, gl_Fog.color.rgb, fogFactor()), base.a);
}
