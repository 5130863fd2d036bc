// Final composite: grading, depth of field against the blurred image, bloom, vignette, gamma.
uniform sampler1D gamma;
uniform sampler2D albedo;
uniform sampler2D bloom;
uniform sampler2D zvalues;
uniform vec4 dof;           // focus, blur range, far distance, unused
uniform vec4 pp;            // exposure, contrast, saturation, colour temperature
uniform vec4 whitepoint;
uniform float bloomamount;
uniform vec2 viglimits;     // distance where darkening is complete, distance where it starts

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
    vec3 g = grade(col.rgb);
    vec3 b = texture2D(bloom, gl_TexCoord[0].pq).rgb;
    float z = texture2D(zvalues, gl_TexCoord[0].st).r;

    // Distance along the view ray as a fraction of the far distance (near plane at 4).
    float e = length(gl_TexCoord[1].xyz) * 4.0 / (dof.z - z * (dof.z - 4.0));
    float f = clamp(abs(e - dof.x) / dof.y, 0.0, 1.0);

    // The limits run downwards (start above end), so the smoothstep is spelled out: the
    // built-in leaves a falling edge undefined.
    float t = clamp((distance(gl_TexCoord[0].pq, vec2(0.5)) - viglimits.x) / (viglimits.y - viglimits.x), 0.0, 1.0);
    float v = t * t * (3.0 - 2.0 * t);

    vec3 c = (mix(g, b, f) + b * bloomamount) * v;
    gl_FragColor = vec4(texture1D(gamma, c.r).r, texture1D(gamma, c.g).g, texture1D(gamma, c.b).b, col.a);
}
