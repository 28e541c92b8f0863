/*
 * Hands the command line to process_entry and exits with its result.
 */
#include "quenlore_agent/cli/main.h"

int main(int argc, char** argv) { return quenlore_agent::process_entry(argc, argv); }
