// The entry of relumine-mpi: relumine's command line, checked alike on every rank, and the banded solve.
#pragma once

#include <mpi.h>

#include <string>

// Runs one rank of relumine-mpi on relumine's arguments (argv[0] is the program path) and
// returns its exit status, the same on every rank. MPI is initialised by the caller.
int RelumineMpiMain(int argc, char** argv, MPI_Comm comm);

// `temp` with every "%r" replaced by the rank.
std::string ExpandRankPattern(const std::string& temp, int rank);
