#version 330 core

uniform vec4 solidColour;
// The highlight pass draws a whole band of the terrain strip again and keeps
// only this triangle of it (its number within the draw), so that its
// fragments are the very ones the terrain pass made.
uniform int stripTriangle;

out vec4 fragment_colour;

void main() {
    if (gl_PrimitiveID != stripTriangle) {
        discard;
    }
    fragment_colour = solidColour;
}
