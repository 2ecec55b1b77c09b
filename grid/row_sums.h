// Sums of a row's float samples in double precision, in a fixed order that keeps several additions in flight.
#pragma once

// values[0 .. count) summed in double precision: value i goes to partial sum i mod 8 and the eight
// partial sums are added pairwise at the end. The order depends on nothing but the count, so the
// same values give the same sum to the bit on any machine and with any number of threads, and
// eight independent chains run where a single running sum would wait on every addition.
double SumFloats(const float* values, int count);
