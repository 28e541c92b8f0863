#include "quenlore_agent/main.h"

int main(int argc, char** argv) { return quenlore_agent::process_entry(argc, argv); }
