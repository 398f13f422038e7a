// The encoder program's entry point, callable from tests.
#pragma once

// Runs the whole program: options, settings, writer, input pump; returns the exit status.
int TarnwickMain(int argc, char** argv);
