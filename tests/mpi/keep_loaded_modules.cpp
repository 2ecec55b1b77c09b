// A dlclose that keeps every module loaded, preloaded into the ranks of the sanitizer build's MPI tests.
//
// Open MPI loads its components with dlopen and closes them when it finishes; what they keep until
// the process exits is then reported by the leak check as allocated from unknown modules, which no
// suppression can name. With the modules left loaded, the reports name Open MPI's libraries and
// open_mpi_leaks.supp passes over them, while leaks of this project's memory still fail the run.
extern "C" int dlclose(void* handle) {
  (void)handle;
  return 0;
}
