#pragma once

#include <fftw3.h>

namespace marovek {

// A process-wide FFTW plan for a real-to-complex transform of n single-precision points, made
// once (the planner is not thread-safe) and then run from any thread through the new-array
// interface on buffers from fftwf_malloc. Null when FFTW cannot plan it. The plan is estimated,
// not measured: it takes about a millisecond instead of a fifth of a second on every start,
// and it is the same on every run, so the results are too.
fftwf_plan sharedRealFftPlan(int n);

// Owns an fftwf_malloc buffer of n elements.
template <typename T>
class FftwBuffer {
 public:
  explicit FftwBuffer(int n) : p_(static_cast<T*>(fftwf_malloc(sizeof(T) * n))) {}
  ~FftwBuffer() { fftwf_free(p_); }
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;
  T* get() const { return p_; }
  T& operator[](int i) const { return p_[i]; }

 private:
  T* p_;
};

}  // namespace marovek
