// Scene programs, back sides: as the front sides with the normal reversed, so that lights and
// reflections see the side that is drawn.
uniform mat4 ltm;

varying vec4 texcoord;
varying vec3 worldPos;
varying vec3 worldNormal;
// The eye-space position: the fragments take the fog distance from it, which stays exact
// across large triangles (a distance interpolated between corners would not).
varying vec3 eyePos;

void main()
{
    vec4 eyeVertex = gl_ModelViewMatrix * gl_Vertex;
    gl_Position = ftransform();
    gl_ClipVertex = eyeVertex;
    vec4 material = gl_TextureMatrix[0] * vec4(gl_MultiTexCoord0.xy, 0.0, 1.0);
    texcoord = vec4(material.xy, gl_MultiTexCoord0.zw);
    worldPos = (ltm * gl_Vertex).xyz;
    worldNormal = mat3(ltm[0].xyz, ltm[1].xyz, ltm[2].xyz) * -gl_Normal;
    eyePos = eyeVertex.xyz;
    gl_FrontColor = gl_Color;
}
