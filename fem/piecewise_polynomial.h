// Piecewise polynomials as sums of polynomials switched on at a start, and the centred B-splines built from them.
#pragma once

#include <algorithm>
#include <vector>

#include "fem/polynomial.h"

// A polynomial that contributes its value at every x >= start and nothing before.
template <int Degree>
struct OnsetPolynomial {
  Polynomial<Degree> polynomial;
  double start = 0;
};

// The sum of its elements. After Assemble the elements are in ascending order of start, no two
// with the same start; elements whose coefficients are all zero are kept.
template <int Degree>
struct PiecewisePolynomial {
  std::vector<OnsetPolynomial<Degree>> elements;

  int count() const { return static_cast<int>(elements.size()); }
  double operator()(double x) const {
    double value = 0;
    for (const OnsetPolynomial<Degree>& element : elements)
      if (element.start <= x) value += element.polynomial(x);
    return value;
  }
  PiecewisePolynomial& operator*=(double factor) {
    for (OnsetPolynomial<Degree>& element : elements) element.polynomial *= factor;
    return *this;
  }
  PiecewisePolynomial& operator/=(double divisor) {
    for (OnsetPolynomial<Degree>& element : elements) element.polynomial /= divisor;
    return *this;
  }
};

// Sorts by start and merges elements whose starts are exactly equal.
template <int Degree>
PiecewisePolynomial<Degree> Assemble(std::vector<OnsetPolynomial<Degree>> list) {
  std::sort(list.begin(), list.end(),
            [](const OnsetPolynomial<Degree>& a, const OnsetPolynomial<Degree>& b) { return a.start - b.start < 0; });
  PiecewisePolynomial<Degree> assembled;
  for (const OnsetPolynomial<Degree>& element : list) {
    if (!assembled.elements.empty() && assembled.elements.back().start == element.start)
      assembled.elements.back().polynomial += element.polynomial;
    else
      assembled.elements.push_back(element);
  }
  assembled.elements.shrink_to_fit();
  return assembled;
}

// f(x - t).
template <int Degree>
PiecewisePolynomial<Degree> Shift(const PiecewisePolynomial<Degree>& f, double t) {
  PiecewisePolynomial<Degree> shifted = f;
  for (OnsetPolynomial<Degree>& element : shifted.elements) {
    element.polynomial = Shift(element.polynomial, t);
    element.start += t;
  }
  return shifted;
}

template <int A, int B>
PiecewisePolynomial<A + B> operator*(const PiecewisePolynomial<A>& f, const PiecewisePolynomial<B>& g) {
  std::vector<OnsetPolynomial<A + B>> products;
  products.reserve(f.elements.size() * g.elements.size());
  for (const OnsetPolynomial<A>& a : f.elements)
    for (const OnsetPolynomial<B>& b : g.elements)
      products.push_back({a.polynomial * b.polynomial, std::max(a.start, b.start)});
  return Assemble(std::move(products));
}

// The derivative kept at the same degree (raised, then differentiated), so its top coefficient is
// zero; the starts are unchanged.
template <int Degree>
PiecewisePolynomial<Degree> Derivative(const PiecewisePolynomial<Degree>& f) {
  PiecewisePolynomial<Degree> derivative = f;
  for (OnsetPolynomial<Degree>& element : derivative.elements)
    element.polynomial = Derivative(RaiseDegree(element.polynomial));
  return derivative;
}

// The integral of f over [a, b]; reversed bounds negate it.
template <int Degree>
double Integral(const PiecewisePolynomial<Degree>& f, double a, double b) {
  if (a > b) return -Integral(f, b, a);
  double sum = 0;
  for (const OnsetPolynomial<Degree>& element : f.elements) {
    if (element.start >= b) break;
    sum += Integral(element.polynomial, std::max(a, element.start), b);
  }
  return sum;
}

// 1 on [-w, w), 0 elsewhere.
inline PiecewisePolynomial<0> BoxFunction(double w) {
  PiecewisePolynomial<0> box;
  box.elements.resize(2);
  box.elements[0].polynomial.coefficients[0] = 1;
  box.elements[0].start = -w;
  box.elements[1].polynomial.coefficients[0] = -1;
  box.elements[1].start = w;
  return box;
}

// F(x) = (1 / 2w) * integral of f from x - w to x + w.
template <int Degree>
PiecewisePolynomial<Degree + 1> BoxSmooth(const PiecewisePolynomial<Degree>& f, double w) {
  std::vector<OnsetPolynomial<Degree + 1>> emitted;
  emitted.reserve(2 * f.elements.size());
  for (const OnsetPolynomial<Degree>& element : f.elements) {
    // The antiderivative that vanishes at the element's start.
    Polynomial<Degree + 1> antiderivative;
    for (int k = 0; k <= Degree; k++)
      antiderivative.coefficients[k + 1] = element.polynomial.coefficients[k] / (k + 1);
    antiderivative.coefficients[0] = -antiderivative(element.start);
    emitted.push_back({Shift(antiderivative, -w), element.start - w});
    emitted.push_back({-Shift(antiderivative, w), element.start + w});
  }
  PiecewisePolynomial<Degree + 1> smoothed = Assemble(std::move(emitted));
  smoothed /= 2 * w;
  return smoothed;
}

// The centred B-spline of degree 0, 1 or 2 with unit spacing.
template <int Degree>
PiecewisePolynomial<Degree> MakeBSpline() {
  static_assert(Degree >= 0 && Degree <= 2, "B-splines are built for degrees 0, 1 and 2");
  if constexpr (Degree == 0)
    return BoxFunction(0.5);
  else
    return BoxSmooth(MakeBSpline<Degree - 1>(), 0.5);
}
