/*
 * Passes the command line to TarnwickMain, whose result becomes the exit status.
 */
#include "frontend/tarnwick_main.h"

int main(int argc, char** argv) { return TarnwickMain(argc, argv); }
