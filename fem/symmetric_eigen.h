// Eigen-decomposition of dense symmetric matrices and of symmetric-definite pencils (S, M).
#pragma once

#include <vector>

// A symmetric n x n matrix, row-major, is replaced by its eigenvectors (column k of `vectors`
// belongs to values[k]); the values come out in increasing order. Householder reduction to
// tridiagonal form, then the implicit QL iteration.
void SymmetricEigen(int n, std::vector<double>& vectors, std::vector<double>& values);

// The generalized problem S v = lambda M v with M positive definite and zero beyond `bandwidth`
// diagonals on either side: columns of `vectors` (row-major n x n) satisfy V^T M V = I and
// V^T S V = diag(values), values increasing.
void GeneralizedSymmetricEigen(int n, const std::vector<double>& stiffness, const std::vector<double>& mass,
                               int bandwidth, std::vector<double>& vectors, std::vector<double>& values);
