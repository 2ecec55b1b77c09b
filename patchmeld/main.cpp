// patchmeld: composites labelled photos into the X and Y gradient files of the composite.
#include "patchmeld/patchmeld_entry.h"

int main(int argc, char** argv) { return PatchmeldMain(argc, argv); }
