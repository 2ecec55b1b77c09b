// layermeld: blends a stitcher's layers into one seamless panorama.
#include "layermeld/layermeld_entry.h"
#include "support/signal_exit.h"

int main(int argc, char** argv) {
  InstallSignalExit();
  return LayermeldMain(argc, argv);
}
