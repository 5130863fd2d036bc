// Outline edges: style texel x colour, fogged linearly with the alpha of the unfogged colour.
uniform sampler2D style;

void main()
{
    vec4 colour = texture2D(style, gl_TexCoord[0].xy) * gl_Color;
    float fog = clamp((gl_FogFragCoord - gl_Fog.start) * gl_Fog.scale, 0.0, 1.0);
    gl_FragColor = vec4(mix(colour.rgb, gl_Fog.color.rgb, fog), colour.a);
}
