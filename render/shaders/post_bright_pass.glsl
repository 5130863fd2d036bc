// Bright pass: keeps what is brighter than the cutoff, graded like the final picture.
uniform sampler2D albedo;
uniform vec4 pp;            // exposure, contrast, saturation, colour temperature
uniform vec4 whitepoint;
uniform float bloomcutoff;

const vec3 LUMA = vec3(0.299, 0.587, 0.114);

vec3 grade(vec3 col)
{
    vec3 x = col * (pp.x + 1.0);
    vec3 i = vec3(dot(x, LUMA));
    vec3 s = mix(i, x, pp.z + 1.0);
    return mix(vec3(0.5), s, pp.y + 1.0);
}

void main()
{
    vec4 col = texture2D(albedo, gl_TexCoord[0].st) * whitepoint;
    col.rgb *= smoothstep(bloomcutoff - 0.1, bloomcutoff, dot(col.rgb, LUMA));
    gl_FragColor = vec4(grade(col.rgb), 1.0);
}
