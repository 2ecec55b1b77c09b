// Polynomials of a fixed degree with double coefficients: shift, product, derivative and integral.
#pragma once

template <int Degree>
struct Polynomial {
  static_assert(Degree >= 0, "a polynomial has degree 0 or more");
  // coefficients[k] multiplies x^k.
  double coefficients[Degree + 1] = {};

  double operator()(double x) const {
    double value = 0;
    for (int k = Degree; k >= 0; k--) value = value * x + coefficients[k];
    return value;
  }
  Polynomial& operator+=(const Polynomial& other) {
    for (int k = 0; k <= Degree; k++) coefficients[k] += other.coefficients[k];
    return *this;
  }
  Polynomial& operator*=(double factor) {
    for (double& c : coefficients) c *= factor;
    return *this;
  }
  Polynomial& operator/=(double divisor) {
    for (double& c : coefficients) c /= divisor;
    return *this;
  }
  Polynomial operator-() const {
    Polynomial negated;
    for (int k = 0; k <= Degree; k++) negated.coefficients[k] = -coefficients[k];
    return negated;
  }
};

// q(x) = p(x - t), by binomial expansion of every term c_k (x - t)^k.
template <int Degree>
Polynomial<Degree> Shift(const Polynomial<Degree>& p, double t) {
  Polynomial<Degree> shifted;
  for (int k = 0; k <= Degree; k++) {
    double binomial = 1;  // C(k, j), starting at j = k
    double power = 1;     // (-t)^(k - j)
    for (int j = k; j >= 0; j--) {
      shifted.coefficients[j] += p.coefficients[k] * binomial * power;
      binomial = binomial * j / (k - j + 1);
      power *= -t;
    }
  }
  return shifted;
}

template <int A, int B>
Polynomial<A + B> operator*(const Polynomial<A>& p, const Polynomial<B>& q) {
  Polynomial<A + B> product;
  for (int i = 0; i <= A; i++)
    for (int j = 0; j <= B; j++) product.coefficients[i + j] += p.coefficients[i] * q.coefficients[j];
  return product;
}

template <int Degree>
Polynomial<Degree - 1> Derivative(const Polynomial<Degree>& p) {
  static_assert(Degree >= 1, "the derivative of a constant has no degree here");
  Polynomial<Degree - 1> derivative;
  for (int k = 1; k <= Degree; k++) derivative.coefficients[k - 1] = k * p.coefficients[k];
  return derivative;
}

// The same coefficients with a zero top coefficient one degree up.
template <int Degree>
Polynomial<Degree + 1> RaiseDegree(const Polynomial<Degree>& p) {
  Polynomial<Degree + 1> raised;
  for (int k = 0; k <= Degree; k++) raised.coefficients[k] = p.coefficients[k];
  return raised;
}

// The integral of p from a to b.
template <int Degree>
double Integral(const Polynomial<Degree>& p, double a, double b) {
  double sum = 0;
  double powerA = a, powerB = b;  // a^(k+1), b^(k+1)
  for (int k = 0; k <= Degree; k++) {
    sum += p.coefficients[k] * (powerB - powerA) / (k + 1);
    powerA *= a;
    powerB *= b;
  }
  return sum;
}
