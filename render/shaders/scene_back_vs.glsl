// Scene programs, back sides: as the front sides with the normal reversed, so that lights and
// reflections see the side that is drawn.
uniform mat4 ltm;

varying vec4 texcoord;
varying vec3 worldPos;
varying vec3 worldNormal;

void main()
{
    gl_Position = ftransform();
#ifdef CLIPV
    // Behind a user clip plane (mirror images), and everywhere on drivers that clip only
    // through the clip vertex; elsewhere the output would cost every vertex for nothing.
    gl_ClipVertex = gl_ModelViewMatrix * gl_Vertex;
#endif
    vec4 material = gl_TextureMatrix[0] * vec4(gl_MultiTexCoord0.xy, 0.0, 1.0);
    texcoord = vec4(material.xy, gl_MultiTexCoord0.zw);
    worldPos = (ltm * gl_Vertex).xyz;
    worldNormal = mat3(ltm[0].xyz, ltm[1].xyz, ltm[2].xyz) * -gl_Normal;
    gl_FrontColor = gl_Color;
}
