// The qel program.
#include "cli/commands/run.h"
#include "foundation/runtime/malloc_arenas.h"

int main(int argc, char** argv) {
  // Comes before RunQel so that it precedes the command's work.
  qel::runtime::LimitMallocArenas();
  return qel::cli::RunQel(argc, argv);
}
