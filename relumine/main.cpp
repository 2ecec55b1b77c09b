// relumine: integrates a pair of gradient files into an image with a streaming multigrid solver.
#include "relumine/relumine_entry.h"
#include "support/malloc_arenas.h"
#include "support/signal_exit.h"

int main(int argc, char** argv) {
  InstallSignalExit();
  KeepOneArenaUnderAddressLimit();
  return RelumineMain(argc, argv);
}
