// Vertical half of the separable bloom blur: seven taps, the outer six between texel pairs.
uniform sampler2D albedo;
uniform vec4 goffset;

void main()
{
    vec2 c = gl_TexCoord[0].st;
    vec3 sum = texture2D(albedo, c).rgb * 0.160949;
    sum += (texture2D(albedo, c + vec2(0.0, goffset.x)).rgb + texture2D(albedo, c - vec2(0.0, goffset.x)).rgb) * 0.155997;
    sum += (texture2D(albedo, c + vec2(0.0, goffset.y)).rgb + texture2D(albedo, c - vec2(0.0, goffset.y)).rgb) * 0.142037;
    sum += (texture2D(albedo, c + vec2(0.0, goffset.z)).rgb + texture2D(albedo, c - vec2(0.0, goffset.z)).rgb) * 0.121491;
    gl_FragColor = vec4(sum, 1.0);
}
