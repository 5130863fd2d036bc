// Material programs: albedo x material colour x (light map + two point lights), then the
// environment (planar mirror image or probe cube) mixed in by a Fresnel-style reflectance.
uniform sampler2D albedo;
uniform sampler2D lmap;
uniform sampler2D dudvmap;
uniform samplerCube cube;
uniform sampler2D reflection;
uniform vec4 vpscale;
uniform vec3 viewpos;
uniform vec4 lightviewpos;
uniform vec4 metal;
uniform mat3 lighttrans;
uniform vec4 color2;
uniform vec4 lightpos[2];
uniform vec4 lightcolor[2];

varying vec4 texcoord;
varying vec3 worldPos;
varying vec3 worldNormal;

#include "point_light.glsl"

#include "probe_direction.glsl"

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
    vec3 colour = base.rgb * light * metal.x;
    if (metal.z > 0.0) {
        vec3 v = normalize(worldPos - viewpos);
        float grazing = 1.0 - abs(dot(v, n));
        float g2 = grazing * grazing;
        float reflectance = metal.z + (1.0 - metal.z) * metal.y * g2 * g2 * grazing;
        vec2 dudv = materialTexel(dudvmap, texcoord.xy).rg - vec2(128.0 / 255.0);
        vec2 screen = gl_FragCoord.xy * vpscale.xy + dudv * (vpscale.z * vpscale.w * 32.0);
        vec3 planar = texture2D(reflection, screen).rgb;
        vec3 probe = textureCube(cube, lighttrans * probeDirection(reflect(v, n))).rgb;
        vec3 env = mix(planar, probe, metal.w) * color2.rgb;
        colour = mix(colour, env, clamp(reflectance, 0.0, 1.0));
    }
    gl_FragColor = vec4(mix(colour, gl_Fog.color.rgb, fogFactor()), base.a);
}
