// Integrals of products of basis functions and the rows of those integrals with reflected boundaries.
#include "fem/element_integrals.h"

#include <cmath>
#include <vector>

namespace {

// Computes the integrals that fill a matrix row near a domain's ends by unfolding the reflection
// into signed copies of each function. The two Make functions tabulate the products of a row and a
// column function for each offset, once per element pair. IntegrateRow then turns both functions
// into an Extension, lists the direct and mirrored copies that reach the domain, and sums their
// pair integrals. A pair takes the tabulated full integral when one of its copies lies inside the
// domain, and a clipped one otherwise.
template <int Degree>
PiecewisePolynomial<Degree> Differentiate(PiecewisePolynomial<Degree> f, int times) {
  for (int i = 0; i < times; i++) f = Derivative(f);
  return f;
}

// What a row needs to know about one function of a family: where its copies lie and how its
// mirror image enters.
struct Extension {
  // Distance between repeats. Two reflections make a translation by twice the domain, so 5
  // reflected pixels repeat every 10 positions.
  int period;
  int position;
  int mirrorPosition;
  // Factor applied to the mirrored copies; 0 means that they are skipped.
  int mirrorSign;
  double shift;
  double halfWidth;
};

Extension MakeExtension(const ElementFamily& family, int k) {
  Extension extension;
  extension.period = family.boundaryType == Periodic ? family.cells : 2 * family.cells;
  extension.position = family.position(k);
  // Reflection about 0 negates the centre position + shift. With shift 0.5, pixel 0 at 0.5 goes to
  // -0.5, which is position -1; a vertex with shift 0 just changes sign.
  extension.mirrorPosition = family.cellCentred ? -1 - extension.position : -extension.position;
  switch (family.boundaryType) {
    case ZeroValues:
      extension.mirrorSign = -1;
      break;
    case ZeroDerivatives:
      if (family.cellCentred) {
        extension.mirrorSign = 1;
      } else {
        // A boundary vertex is its own mirror image.
        int wrapped = ((extension.position % extension.period) + extension.period) % extension.period;
        // Sign 0 keeps a boundary vertex from being counted twice, once directly and once as its
        // own mirror.
        extension.mirrorSign = (wrapped == 0 || wrapped == family.count - 1) ? 0 : 1;
      }
      break;
    default:
      extension.mirrorSign = 0;
      break;
  }
  extension.shift = family.shift;
  extension.halfWidth = family.halfWidth();
  return extension;
}

// The copies q + k P of a function at q whose support meets [0, X].
std::vector<int> Copies(const Extension& extension, int q, double domainLength) {
  std::vector<int> copies;
  // A domain without cells would divide by zero below; with no copies its integrals stay 0.
  if (extension.period <= 0) return copies;
  double period = extension.period;
  // Both bounds include copies that only touch an end of the domain; PairValue gives those 0. For
  // 5 pixels, mirror position -5 yields k = 1 alone, so the copy at 5, the image of pixel 4 across
  // the right end.
  long first = static_cast<long>(std::ceil((-extension.shift - extension.halfWidth - q) / period));
  long last = static_cast<long>(std::floor((domainLength - extension.shift + extension.halfWidth - q) / period));
  for (long k = first; k <= last; k++) copies.push_back(q + static_cast<int>(k) * extension.period);
  return copies;
}

// Strict on both sides: a support that just touches an end goes through the clipping in PairValue,
// which then removes nothing.
bool StrictlyInside(const Extension& extension, int q, double domainLength) {
  return q + extension.shift - extension.halfWidth > 0 && domainLength > q + extension.shift + extension.halfWidth;
}

// The integral over the domain of row copy d with column copy t.
template <class Integrals>
double PairValue(const Integrals& integrals, const Extension& row, int d, const Extension& column, int t,
                 double domainLength) {
  // The tables hold the column function at 0, so only the distance d - t matters. A gradient
  // sample c sits at position c + 1, so entry o has distance o - 1 and, with first offset -1, e =
  // o.
  int e = d - t - Integrals::kFirstOffset;
  if (e < 0 || e >= Integrals::kOffsetCount) return 0;
  // One support inside the domain is enough, since the product vanishes outside it.
  if (StrictlyInside(row, d, domainLength) || StrictlyInside(column, t, domainLength)) return integrals.full[e];
  // In the column's frame the domain [0, X] becomes [-t, X - t]. For pixel 0 paired with itself,
  // the overlap [-1, 2] is cut to [0, 2].
  double a = std::max(integrals.lo[e], -static_cast<double>(t));
  double b = std::min(integrals.hi[e], domainLength - t);
  if (a >= b) return 0;
  return Integral(integrals.prod[e], a, b);
}

// Adds sign times every pair value of the two copy lists into `value`, rounding to Real after each.
template <class Real, class Integrals>
void AddPairs(const Integrals& integrals, const Extension& row, const std::vector<int>& rowCopies,
              const Extension& column, const std::vector<int>& columnCopies, double domainLength, double sign,
              Real& value) {
  for (int d : rowCopies)
    for (int t : columnCopies)
      value = static_cast<Real>(static_cast<double>(value) +
                                sign * PairValue(integrals, row, d, column, t, domainLength));
}

}  // namespace

PixelPairIntegrals MakePixelPairIntegrals(int d0, int d1) {
  PixelPairIntegrals integrals;
  // Only the shift and half width are used, and neither depends on the pixel count.
  ElementFamily pixel = PixelFamily(1);
  integrals.shift0 = pixel.shift;
  integrals.shift1 = pixel.shift;
  PiecewisePolynomial<2> spline = MakeBSpline<2>();
  integrals.f0 = Differentiate(Shift(spline, integrals.shift0), d0);
  integrals.f1 = Differentiate(Shift(spline, integrals.shift1), d1);
  // Build reads f0, f1 and both shifts, so it has to come last.
  integrals.Build(pixel.halfWidth(), pixel.halfWidth());
  return integrals;
}

GradientPixelIntegrals MakeGradientPixelIntegrals() {
  GradientPixelIntegrals integrals;
  ElementFamily gradient = GradientFamily(2);
  ElementFamily pixel = PixelFamily(2);
  integrals.shift0 = gradient.shift;
  integrals.shift1 = pixel.shift;
  integrals.f0 = Shift(MakeBSpline<1>(), integrals.shift0);
  integrals.f1 = Differentiate(Shift(MakeBSpline<2>(), integrals.shift1), 1);
  integrals.Build(gradient.halfWidth(), pixel.halfWidth());
  return integrals;
}

template <class Real, class Integrals>
void IntegrateRow(const Integrals& integrals, const ElementFamily& rowFamily, const ElementFamily& columnFamily, int j,
                  Real domainLength, DomainRowEntry<Real> row[Integrals::kOffsetCount]) {
  double length = static_cast<double>(domainLength);
  Extension column = MakeExtension(columnFamily, j);
  std::vector<int> columnCopies = Copies(column, column.position, length);
  std::vector<int> columnMirrorCopies = Copies(column, column.mirrorPosition, length);
  for (int o = 0; o < Integrals::kOffsetCount; o++) {
    // A skipped neighbour also keeps index 0, so the index alone does not tell it from row
    // function 0.
    row[o].index = 0;
    row[o].value = 0;
    int c = j + o - 2;
    if (c < 0 || c >= rowFamily.count) continue;
    row[o].index = c;
    Extension neighbour = MakeExtension(rowFamily, c);
    std::vector<int> rowCopies = Copies(neighbour, neighbour.position, length);
    // The product of two reflected functions expands into four sums: direct with direct, each
    // mirror with the other's direct copies, and mirror with mirror. Their order affects
    // single-precision results, because AddPairs rounds after each term.
    AddPairs(integrals, neighbour, rowCopies, column, columnCopies, length, 1.0, row[o].value);
    if (column.mirrorSign != 0)
      AddPairs(integrals, neighbour, rowCopies, column, columnMirrorCopies, length, column.mirrorSign, row[o].value);
    if (neighbour.mirrorSign != 0) {
      std::vector<int> rowMirrorCopies = Copies(neighbour, neighbour.mirrorPosition, length);
      AddPairs(integrals, neighbour, rowMirrorCopies, column, columnCopies, length, neighbour.mirrorSign,
               row[o].value);
      if (column.mirrorSign != 0)
        AddPairs(integrals, neighbour, rowMirrorCopies, column, columnMirrorCopies, length,
                 neighbour.mirrorSign * column.mirrorSign, row[o].value);
    }
  }
}

// The template's body is visible only in this source file, so a new combination needs an
// instantiation here and a matching extern declaration in the header.
template void IntegrateRow<double, PixelPairIntegrals>(const PixelPairIntegrals&, const ElementFamily&,
                                                       const ElementFamily&, int, double, DomainRowEntry<double>[5]);
template void IntegrateRow<float, PixelPairIntegrals>(const PixelPairIntegrals&, const ElementFamily&,
                                                      const ElementFamily&, int, float, DomainRowEntry<float>[5]);
template void IntegrateRow<float, GradientPixelIntegrals>(const GradientPixelIntegrals&, const ElementFamily&,
                                                          const ElementFamily&, int, float, DomainRowEntry<float>[4]);
template void IntegrateRow<double, GradientPixelIntegrals>(const GradientPixelIntegrals&, const ElementFamily&,
                                                           const ElementFamily&, int, double,
                                                           DomainRowEntry<double>[4]);
