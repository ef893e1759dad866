#version 330 core

// Both programs link this file; the highlight is drawn over the terrain with
// the same vertices and the same matrix, so its positions must come out
// bit-identical for the depth test GL_LEQUAL to let it pass.
invariant gl_Position;

layout(location = 0) in vec4 position;
layout(location = 1) in vec4 colour;

// projection * view * model, column-major.
uniform mat4 PVM;

out vec4 vertex_colour;

void main() {
    gl_Position = PVM * position;
    vertex_colour = colour;
}
