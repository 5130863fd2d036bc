// Sun-lit programs without reflections: albedo x material colour x (light map + two point
// lights + the sun's Lambert term + ambient).
uniform sampler2D albedo;
uniform sampler2D lmap;
uniform vec4 lightpos[2];
uniform vec4 lightcolor[2];
uniform vec3 sunvec;
uniform vec3 suncolor;
uniform vec3 ambient;

varying vec4 texcoord;
varying vec3 worldPos;
varying vec3 worldNormal;

vec3 pointLight(vec4 position, vec4 colour, vec3 n)
{
    vec3 d = position.xyz - worldPos;
    float dd = max(dot(d, d), 1.0e-4);
    return colour.rgb * (max(dot(n, d), 0.0) * inversesqrt(dd) / dd);
}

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

void main()
{
    vec4 base = texture2D(albedo, texcoord.xy) * gl_Color;
    vec3 n = normalize(worldNormal);
    vec3 light = texture2D(lmap, texcoord.zw).rgb
               + pointLight(lightpos[0], lightcolor[0], n)
               + pointLight(lightpos[1], lightcolor[1], n)
               + suncolor * max(dot(n, sunvec), 0.0) + ambient;
    vec3 colour = base.rgb * light;
    gl_FragColor = vec4(mix(colour, gl_Fog.color.rgb, fogFactor()), base.a);
}
