// The qel program.
#include "cli/commands/run.h"

int main(int argc, char** argv) { return qel::cli::RunQel(argc, argv); }
