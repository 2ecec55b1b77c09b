// relumine-mpi: relumine's solve shared out over the ranks of an MPI job, each streaming a vertical band.
#include <mpi.h>

#include "relumine_mpi/relumine_mpi_entry.h"
#include "support/malloc_arenas.h"
#include "support/signal_exit.h"

int main(int argc, char** argv) {
  InstallSignalExit();
  KeepOneArenaUnderAddressLimit();
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  const int status = RelumineMpiMain(argc, argv, MPI_COMM_WORLD);
  MPI_Finalize();
  return status;
}
