// patchmeld: composites labelled photos into the X and Y gradient files of the composite.
#include "patchmeld/patchmeld_entry.h"
#include "support/signal_exit.h"

int main(int argc, char** argv) {
  InstallSignalExit();
  return PatchmeldMain(argc, argv);
}
