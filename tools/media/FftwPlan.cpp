#include "tools/media/FftwPlan.h"

#include <map>
#include <mutex>

namespace marovek {

fftwf_plan sharedRealFftPlan(int n) {
  static std::mutex lock;
  // Never destroyed: plans live for the process, as every caller may still be running one.
  static auto* plans = new std::map<int, fftwf_plan>;
  std::lock_guard guard(lock);
  if (auto it = plans->find(n); it != plans->end()) return it->second;
  FftwBuffer<float> in(n);
  FftwBuffer<fftwf_complex> out(n / 2 + 1);
  fftwf_plan plan = nullptr;
  if (in.get() && out.get()) plan = fftwf_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE);
  if (plan) plans->emplace(n, plan);
  return plan;
}

}  // namespace marovek
