// One axis of a level's grid: its sample count and whether it wraps around, as a 360-degree panorama's x does.
#pragma once

// A reflected axis ends in zero-derivative boundaries, so its first and last two samples have
// case rows of their own. A periodic axis has no ends: sample n - 1 is followed by sample 0, every
// sample is interior, and a neighbour j + o - 2 stands for sample (j + o - 2) mod n.
struct Axis {
  int count = 0;
  bool periodic = false;

  // The sample a neighbour index j stands for: j itself on a reflected axis (-1 when it lies off
  // the axis), j mod count on a periodic one.
  int Sample(int j) const {
    if (!periodic) return j >= 0 && j < count ? j : -1;
    int wrapped = j % count;
    return wrapped < 0 ? wrapped + count : wrapped;
  }
};

inline Axis ReflectedAxis(int count) { return {count, false}; }
inline Axis PeriodicAxis(int count) { return {count, true}; }
