#version 330 core

uniform vec4 solidColour;

out vec4 fragment_colour;

void main() {
    fragment_colour = solidColour;
}
