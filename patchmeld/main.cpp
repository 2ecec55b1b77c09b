// patchmeld: composites labelled photos into the X and Y gradient files of the composite.
#include <cstdio>

int main(int, char** argv) {
  printf("Usage %s:\n", argv[0]);
  return 1;
}
