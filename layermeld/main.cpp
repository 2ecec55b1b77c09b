// layermeld: blends a stitcher's layers into one seamless panorama.
#include "layermeld/layermeld_entry.h"
#include "support/malloc_arenas.h"
#include "support/signal_exit.h"

int main(int argc, char** argv) {
  InstallSignalExit();
  KeepOneArenaUnderAddressLimit();
  return LayermeldMain(argc, argv);
}
