// Outline edges: each vertex is pushed along its offset direction (the normal attribute) by
// the edge width; fog from the eye distance of the unmoved vertex times the fog density.
uniform float width;

void main()
{
    vec4 moved = vec4(gl_Vertex.xyz + gl_Normal * width, gl_Vertex.w);
    gl_Position = gl_ModelViewProjectionMatrix * moved;
    gl_ClipVertex = gl_ModelViewMatrix * moved;
    gl_FrontColor = gl_Color;
    gl_FogFragCoord = length((gl_ModelViewMatrix * gl_Vertex).xyz) * gl_Fog.density;
    gl_TexCoord[0] = vec4(length(gl_Vertex), gl_Normal.x, 0.0, 1.0);
}
