// Element families on [0, X], the integrals of products of their functions, and rows of those integrals with reflected boundaries.
#pragma once

#include <algorithm>
#include <cmath>

#include "fem/case_tables.h"
#include "fem/piecewise_polynomial.h"

// One family of one-dimensional basis functions on a domain of `cells` pixels: function k is the
// B-spline centred at position + shift, where position is k, or k + 1 for a vertex-centred
// ZeroValues family (whose boundary vertices carry the value zero).
struct ElementFamily {
  int degree;
  BoundaryType boundaryType;
  bool cellCentred;
  int count;
  double shift;
  int cells;

  double halfWidth() const { return (degree + 1) / 2.0; }
  int position(int k) const { return (!cellCentred && boundaryType == ZeroValues) ? k + 1 : k; }
};

// One quadratic B-spline per pixel, zero derivatives at both ends.
inline ElementFamily PixelFamily(int pixels) { return {2, ZeroDerivatives, true, pixels, 0.5, pixels}; }
// One hat per gradient sample, between pixels k and k + 1, zero values at both ends.
inline ElementFamily GradientFamily(int pixels) { return {1, ZeroValues, false, pixels - 1, 0.0, pixels}; }

// The products of a row function (degree RowDegree) shifted by every offset of the table with a
// column function (degree ColumnDegree) at 0, with their overlaps and full integrals.
template <int RowDegree, int ColumnDegree, int OffsetCount, int FirstOffset>
struct ElementPairIntegrals {
  static constexpr int kOffsetCount = OffsetCount;
  static constexpr int kFirstOffset = FirstOffset;

  double shift0 = 0, shift1 = 0;
  PiecewisePolynomial<RowDegree> f0;
  PiecewisePolynomial<ColumnDegree> f1;
  PiecewisePolynomial<RowDegree + ColumnDegree> prod[OffsetCount];
  double lo[OffsetCount] = {}, hi[OffsetCount] = {}, full[OffsetCount] = {};

  // f0 and f1 already shifted and differentiated; halfWidth0/1 bound their supports.
  void Build(double halfWidth0, double halfWidth1) {
    for (int e = 0; e < OffsetCount; e++) {
      int offset = FirstOffset + e;
      prod[e] = Shift(f0, offset) * f1;
      lo[e] = std::max(offset + shift0 - halfWidth0, shift1 - halfWidth1);
      hi[e] = std::min(offset + shift0 + halfWidth0, shift1 + halfWidth1);
      full[e] = Integral(prod[e], lo[e], hi[e]);
    }
  }
};

// Pixel x pixel: offsets -2 .. 2, products of degree 4.
using PixelPairIntegrals = ElementPairIntegrals<2, 2, 5, -2>;
// Gradient hat x pixel derivative: offsets -1 .. 2, products of degree 3.
using GradientPixelIntegrals = ElementPairIntegrals<1, 2, 4, -1>;

// The pixel x pixel integrals with the row function differentiated d0 times and the column function d1 times.
PixelPairIntegrals MakePixelPairIntegrals(int d0, int d1);
// The integrals of a gradient hat with the derivative of a pixel B-spline.
GradientPixelIntegrals MakeGradientPixelIntegrals();

template <class Real>
struct DomainRowEntry {
  int index;
  Real value;
};

// The row of integrals over [0, X] of column function j of `columnFamily` with its neighbours in
// `rowFamily` (entry o belongs to row function j + o - 2), both extended by their boundary
// reflection. Entries of neighbours outside the row family stay {0, 0}. Single-precision rows
// round after every pair value they add; double rows accumulate in double.
template <class Real, class Integrals>
void IntegrateRow(const Integrals& integrals, const ElementFamily& rowFamily, const ElementFamily& columnFamily, int j,
                  Real domainLength, DomainRowEntry<Real> row[Integrals::kOffsetCount]);

// Instances built in element_integrals.cpp.
extern template void IntegrateRow<double, PixelPairIntegrals>(const PixelPairIntegrals&, const ElementFamily&,
                                                              const ElementFamily&, int, double,
                                                              DomainRowEntry<double>[5]);
extern template void IntegrateRow<float, PixelPairIntegrals>(const PixelPairIntegrals&, const ElementFamily&,
                                                             const ElementFamily&, int, float, DomainRowEntry<float>[5]);
extern template void IntegrateRow<float, GradientPixelIntegrals>(const GradientPixelIntegrals&, const ElementFamily&,
                                                                 const ElementFamily&, int, float,
                                                                 DomainRowEntry<float>[4]);
extern template void IntegrateRow<double, GradientPixelIntegrals>(const GradientPixelIntegrals&, const ElementFamily&,
                                                                  const ElementFamily&, int, double,
                                                                  DomainRowEntry<double>[4]);
