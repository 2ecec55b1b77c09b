// patchmeld: composites labelled photos into the X and Y gradient files of the composite.
#include "patchmeld/patchmeld_entry.h"
#include "support/malloc_arenas.h"
#include "support/signal_exit.h"

int main(int argc, char** argv) {
  InstallSignalExit();
  KeepOneArenaUnderAddressLimit();
  return PatchmeldMain(argc, argv);
}
