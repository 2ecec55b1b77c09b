// Tests of polynomial arithmetic, piecewise polynomials and the B-spline elements built from them.
#include <gtest/gtest.h>

#include <vector>

#include "fem/piecewise_polynomial.h"
#include "fem/polynomial.h"

namespace {

// Builds small polynomials by hand, lowest coefficient first, and checks the arithmetic on them
// and on piecewise functions. A piecewise function is a sorted list of pieces, each added in from
// its start onward, so its value at x is the sum of the pieces already started. Assembly,
// products, shifts, derivatives and integrals are checked against that representation, and the
// B-splines of degree 0 to 2 against known pieces, values and areas.
Polynomial<3> Cubic(double c0, double c1, double c2, double c3) {
  Polynomial<3> p;
  p.coefficients[0] = c0;
  p.coefficients[1] = c1;
  p.coefficients[2] = c2;
  p.coefficients[3] = c3;
  return p;
}

// Seven points fix a polynomial of degree up to six, so agreement at all of them covers every
// coefficient of the cubics and of the quartic products.
const double kSamplePoints[] = {-2.5, -1, -0.25, 0, 0.5, 1.75, 3};

TEST(PolynomialTest, ShiftMovesTheGraph) {
  struct Case {
    Polynomial<3> p;
    double t;
  };
  const Case cases[] = {
      {Cubic(1, 0, 0, 0), 2.0},   {Cubic(0, 1, 0, 0), -1.5}, {Cubic(0, 0, 1, 0), 0.5},
      {Cubic(2, -3, 0.5, 1), 1.25}, {Cubic(-1, 4, -2, 0.75), -3}, {Cubic(0.5, 0.5, 0.5, 0.5), 0},
  };
  for (const Case& c : cases) {
    // A positive t moves the graph right: x^2 with t = 0.5 becomes (x - 0.5)^2, with coefficients
    // 0.25, -1, 1.
    Polynomial<3> q = Shift(c.p, c.t);
    for (double x : kSamplePoints) EXPECT_NEAR(q(x), c.p(x - c.t), 1e-12) << "t " << c.t << " x " << x;
  }
}

TEST(PolynomialTest, ProductDerivativeAndRaiseAgreeWithValues) {
  const Polynomial<3> ps[] = {Cubic(1, 2, 3, 4), Cubic(-1, 0.5, 0, 2), Cubic(0, 0, 0, 1)};
  Polynomial<1> line;
  line.coefficients[0] = 3;
  line.coefficients[1] = -2;
  for (const Polynomial<3>& p : ps) {
    Polynomial<4> product = p * line;
    Polynomial<2> derivative = Derivative(p);
    Polynomial<4> raised = RaiseDegree(p);
    EXPECT_EQ(raised.coefficients[4], 0.0);
    for (double x : kSamplePoints) {
      EXPECT_NEAR(product(x), p(x) * line(x), 1e-9);
      // For a cubic the central difference is off from the slope by c3 h^2, at most 4 * 1e-10
      // here, so the tolerance mostly covers rounding.
      EXPECT_NEAR(derivative(x), (p(x + 1e-5) - p(x - 1e-5)) / 2e-5, 1e-5);
      EXPECT_EQ(raised(x), p(x));
    }
  }
}

TEST(PolynomialTest, IntegralOfKnownPolynomials) {
  struct Case {
    Polynomial<3> p;
    double a, b, expected;
  };
  // Reversed bounds negate the result, as in the last case. For 1 + 2x + 3x^2 + 4x^3 from -1 to 2
  // the terms give 3, 4 - 1, 8 + 1 and 16 - 1.
  const Case cases[] = {
      {Cubic(1, 0, 0, 0), 0, 3, 3},          {Cubic(0, 1, 0, 0), -1, 1, 0},
      {Cubic(0, 0, 1, 0), 0, 1, 1.0 / 3},    {Cubic(0, 0, 0, 1), 0, 2, 4},
      {Cubic(1, 2, 3, 4), -1, 2, 3 + 3 + 9 + 15}, {Cubic(0, 0, 1, 0), 1, 0, -1.0 / 3},
  };
  for (const Case& c : cases) EXPECT_NEAR(Integral(c.p, c.a, c.b), c.expected, 1e-12) << c.a << " " << c.b;
}

// The coefficients are in x itself, not in the distance from start: Onset(1, 1, -1) adds 1 + x,
// which is 0 at its own start.
OnsetPolynomial<1> Onset(double c0, double c1, double start) {
  OnsetPolynomial<1> element;
  element.polynomial.coefficients[0] = c0;
  element.polynomial.coefficients[1] = c1;
  element.start = start;
  return element;
}

TEST(PiecewisePolynomialTest, AssembleSortsAndMergesEqualStarts) {
  PiecewisePolynomial<1> f = Assemble(std::vector<OnsetPolynomial<1>>{
      Onset(1, 2, 3.0), Onset(5, 0, -1.0), Onset(-1, -2, 3.0), Onset(0.5, 1, 0.0), Onset(2, 0, -1.0)});
  // The pair at 3 sums to zero and is kept; the pair at -1 sums to 7.
  struct Expected {
    double c0, c1, start;
  };
  const Expected expected[] = {{7, 0, -1.0}, {0.5, 1, 0.0}, {0, 0, 3.0}};
  ASSERT_EQ(f.count(), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(f.elements[i].start, expected[i].start);
    EXPECT_EQ(f.elements[i].polynomial.coefficients[0], expected[i].c0);
    EXPECT_EQ(f.elements[i].polynomial.coefficients[1], expected[i].c1);
  }
}

TEST(PiecewisePolynomialTest, EmptyFunctionIsZero) {
  PiecewisePolynomial<2> empty;
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty(0.3), 0.0);
  EXPECT_EQ(Integral(empty, -5, 5), 0.0);
  // A product is built from pairs of pieces, so an empty factor leaves none.
  EXPECT_EQ((empty * MakeBSpline<2>()).count(), 0);
}

// Unlisted coefficients are zero, and ExpectElements reads only the first Degree + 1 of them, so
// one type serves degrees 0 to 2.
struct ExpectedElement {
  double coefficients[3];
  double start;
};

template <int Degree>
void ExpectElements(const PiecewisePolynomial<Degree>& f, const std::vector<ExpectedElement>& expected) {
  // A failed ASSERT returns from this helper, which therefore has to be void, and keeps the loop
  // from reading past the shorter list.
  ASSERT_EQ(f.count(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_DOUBLE_EQ(f.elements[i].start, expected[i].start) << "element " << i;
    for (int k = 0; k <= Degree; k++)
      EXPECT_NEAR(f.elements[i].polynomial.coefficients[k], expected[i].coefficients[k], 1e-14)
          << "element " << i << " coefficient " << k;
  }
}

// Each piece holds the change at its knot. For degree 2, x = 0 has passed the first two pieces:
// the constants give 9/8 - 3/8 = 3/4, the linear terms cancel and 1/2 - 3/2 = -1, which is 3/4 -
// x^2. After the last knot the pieces sum to zero.
TEST(BSplineTest, ElementsOfEachDegree) {
  ExpectElements(MakeBSpline<0>(), {{{1}, -0.5}, {{-1}, 0.5}});
  ExpectElements(MakeBSpline<1>(), {{{1, 1}, -1}, {{0, -2}, 0}, {{-1, 1}, 1}});
  ExpectElements(MakeBSpline<2>(), {{{9.0 / 8, 3.0 / 2, 1.0 / 2}, -1.5},
                                    {{-3.0 / 8, -3.0 / 2, -3.0 / 2}, -0.5},
                                    {{3.0 / 8, -3.0 / 2, 3.0 / 2}, 0.5},
                                    {{-9.0 / 8, 3.0 / 2, -1.0 / 2}, 1.5}});
}

TEST(BSplineTest, Values) {
  struct Case {
    int degree;
    double x, expected;
  };
  // A piece counts from its start inclusive, so the box is 1 at -0.5 and already 0 at 0.5.
  const Case cases[] = {
      {0, -0.5, 1},    {0, 0.49, 1},    {0, 0.5, 0},      {0, -0.51, 0},    {1, 0, 1},        {1, 0.5, 0.5},
      {1, -0.5, 0.5},  {1, 1, 0},       {1, -1, 0},       {1, 2, 0},        {2, 0, 0.75},     {2, 0.5, 0.5},
      {2, -0.5, 0.5},  {2, 1, 0.125},   {2, -1, 0.125},   {2, 1.5, 0},      {2, -1.5, 0},     {2, 4, 0},
      {2, -7, 0},
  };
  PiecewisePolynomial<0> box = MakeBSpline<0>();
  PiecewisePolynomial<1> hat = MakeBSpline<1>();
  PiecewisePolynomial<2> quadratic = MakeBSpline<2>();
  for (const Case& c : cases) {
    double value = c.degree == 0 ? box(c.x) : c.degree == 1 ? hat(c.x) : quadratic(c.x);
    EXPECT_NEAR(value, c.expected, 1e-14) << "degree " << c.degree << " at " << c.x;
  }
}

TEST(BSplineTest, IntegralIdentities) {
  PiecewisePolynomial<2> spline = MakeBSpline<2>();
  PiecewisePolynomial<2> shifted = Shift(spline, 0.5);
  PiecewisePolynomial<2> derivative = Derivative(spline);
  struct Case {
    const char* what;
    double value, expected;
  };
  // The shifted spline covers -1 to 2, which sets the bounds of its self product. The derivative
  // up to the peak gives spline(0) - spline(-1.5) = 0.75.
  const Case cases[] = {
      {"whole support", Integral(spline, -1.5, 1.5), 1},
      {"wider than the support", Integral(spline, -10, 10), 1},
      {"before the first start", Integral(spline, -5, -2), 0},
      {"left half", Integral(spline, -1.5, 0), 0.5},
      {"reversed bounds", Integral(spline, 1.5, -1.5), -1},
      {"reversed part", Integral(spline, 0.25, -0.75), -Integral(spline, -0.75, 0.25)},
      {"self product of the shifted spline", Integral(shifted * shifted, -1, 2), 11.0 / 20},
      {"derivative over the support", Integral(derivative, -1.5, 1.5), 0},
      {"derivative up to the peak", Integral(derivative, -1.5, 0), 0.75},
      {"hat", Integral(MakeBSpline<1>(), -1, 1), 1},
      {"box smoothing keeps the integral", Integral(BoxSmooth(spline, 0.5), -2, 2), 1},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.value, c.expected, 1e-12) << c.what;
}

// The derivative of a piecewise function stays in the same type with a zero top coefficient,
// unlike that of a plain polynomial, which loses a degree, so the same call can be repeated on its
// own result.
TEST(BSplineTest, DerivativeKeepsDegreeWithZeroTop) {
  PiecewisePolynomial<2> spline = MakeBSpline<2>();
  PiecewisePolynomial<2> first = Derivative(spline);
  PiecewisePolynomial<2> second = Derivative(first);
  ASSERT_EQ(first.count(), spline.count());
  for (int i = 0; i < first.count(); i++) {
    EXPECT_EQ(first.elements[i].start, spline.elements[i].start);
    EXPECT_EQ(first.elements[i].polynomial.coefficients[2], 0.0);
    EXPECT_EQ(second.elements[i].polynomial.coefficients[1], 0.0);
  }
  // The derivative of 3/4 - x^2 near 0 is -2x; the second derivative is -2 there and 1 on the ends.
  const double points[] = {-1.25, -0.3, 0, 0.2, 1.1};
  for (double x : points) EXPECT_NEAR(first(x), (spline(x + 1e-6) - spline(x - 1e-6)) / 2e-6, 1e-6) << x;
  // The second derivative changes by 1, -3, 3 and -1 at the four knots, giving 1, -2, 1 and then
  // 0.
  EXPECT_NEAR(second(0.1), -2, 1e-14);
  EXPECT_NEAR(second(-1), 1, 1e-14);
  EXPECT_NEAR(second(1.2), 1, 1e-14);
}

TEST(BSplineTest, ShiftMovesSupportAndPeak) {
  PiecewisePolynomial<2> spline = MakeBSpline<2>();
  PiecewisePolynomial<2> unshifted = Shift(spline, 0);
  ASSERT_EQ(unshifted.count(), spline.count());
  for (int i = 0; i < spline.count(); i++) {
    EXPECT_EQ(unshifted.elements[i].start, spline.elements[i].start);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(unshifted.elements[i].polynomial.coefficients[k], spline.elements[i].polynomial.coefficients[k]);
  }
  PiecewisePolynomial<2> shifted = Shift(spline, 0.5);
  // Half a unit moves the knots from halves to whole numbers, which doubles hold exactly.
  EXPECT_EQ(shifted.elements.front().start, -1.0);
  EXPECT_EQ(shifted.elements.back().start, 2.0);
  struct Case {
    double x, expected;
  };
  const Case cases[] = {{0.5, 0.75}, {-1, 0}, {2, 0}, {2.5, 0}, {0, 0.5}, {1, 0.5}, {1.5, 0.125}};
  for (const Case& c : cases) EXPECT_NEAR(shifted(c.x), c.expected, 1e-14) << c.x;
}

TEST(BSplineTest, ProductsMergeToFewElements) {
  PiecewisePolynomial<2> spline = Shift(MakeBSpline<2>(), 0.5);
  PiecewisePolynomial<2> slope = Derivative(spline);
  PiecewisePolynomial<1> hat = MakeBSpline<1>();
  // Shifts by whole units share their knots, so the raw products merge onto them.
  struct Case {
    bool hatKind;
    int offset;
    int count;
  };
  // A product of two pieces starts at the later of their starts. Hat offset 1 has knots 0, 1, 2
  // and the slope -1, 0, 1, 2, so the twelve raw products fall on 0, 1, 2. At hat offset -1 they
  // fall on -1, 0, 1, 2, and those that sum to zero still count.
  const Case cases[] = {{false, -2, 4}, {false, -1, 4}, {false, 0, 4}, {false, 1, 4}, {false, 2, 4},
                        {true, -1, 4},  {true, 0, 4},   {true, 1, 3},  {true, 2, 3}};
  const double points[] = {-0.7, 0.1, 0.9, 1.6};
  for (const Case& c : cases) {
    // Degrees add in a product, 1 + 2 or 2 + 2, so each kind needs its own result type.
    if (c.hatKind) {
      PiecewisePolynomial<3> product = Shift(hat, c.offset) * slope;
      EXPECT_EQ(product.count(), c.count) << "hat offset " << c.offset;
      for (double x : points) EXPECT_NEAR(product(x), Shift(hat, c.offset)(x) * slope(x), 1e-13);
    } else {
      PiecewisePolynomial<4> product = Shift(spline, c.offset) * spline;
      EXPECT_EQ(product.count(), c.count) << "offset " << c.offset;
      // Strictly rising starts show both that the pieces are sorted and that no two share a knot.
      for (int i = 1; i < product.count(); i++) EXPECT_LT(product.elements[i - 1].start, product.elements[i].start);
      for (double x : points) EXPECT_NEAR(product(x), Shift(spline, c.offset)(x) * spline(x), 1e-13);
    }
  }
}

}  // namespace
