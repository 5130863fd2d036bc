// Cube convolution, vertex stage: the quad's normals are the face's view rays.
uniform vec3 fnormal;
uniform vec3 ftangent;

varying vec3 normal;
varying vec3 binormal;
varying vec3 tangent;

void main()
{
    gl_Position = ftransform();
    gl_FrontColor = gl_Color;
    normal = gl_Normal;
    binormal = cross(normal, fnormal);
    tangent = cross(normal, binormal);
}
