/*
 * Hands the command line to runEntry, whose result becomes the exit status.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return tamiro::runEntry(argc, argv); }
