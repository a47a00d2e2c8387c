// After a network's first training step and first batch forward, the
// compute exports allocate nothing: every operator new in this test program
// is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kernels/kernel_sets.h"
#include "tarvelo.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements below pair malloc with free themselves. Where GCC inlines
// a replaced delete into the code of a `new` (at -O1, the sanitizer builds),
// it sees the free and takes it for a mismatch; there is none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace tarvelo {
namespace {

struct Shape {
  std::vector<int> widths;
  int act;
};

TEST(SteadyState, ComputeExportsAllocateNothingAfterTheFirstTrainingStepAndBatchForward) {
  const std::string loaded = kernels().name;
  const Shape shapes[] = {{{4, 16, 1}, 1}, {{13, 17, 9, 3}, 0}, {{32, 64, 64, 1}, 2}};
  for (const KernelSet *set : runnable_kernel_sets()) {
    ASSERT_TRUE(use_kernel_set(set->name));
    for (const Shape &shape : shapes) {
      const int h = NN_Create();
      for (std::size_t l = 0; l + 1 < shape.widths.size(); ++l)
        ASSERT_TRUE(NN_AddDense(h, shape.widths[l], shape.widths[l + 1], shape.act));
      // More samples than one group of the batch forward, whose first call
      // takes its buffers for good, whatever the count of later calls.
      const int n_in = shape.widths.front(), n_out = shape.widths.back();
      const int count = 2 * static_cast<int>(set->group_samples) + 3;
      std::vector<double> X(count * n_in, 0.25), T(count * n_out, 0.5), Y(count * n_out);
      double mse = 0;
      ASSERT_TRUE(NN_TrainBatch(h, X.data(), 1, n_in, T.data(), n_out, 0.01, &mse));  // the first step
      ASSERT_TRUE(NN_ForwardBatch(h, X.data(), 1, n_in, Y.data(), n_out));            // the first batch forward

      g_allocations = 0;
      g_counting = true;
      const bool ok = NN_Forward(h, X.data(), n_in, Y.data(), n_out) &&
                      NN_ForwardBatch(h, X.data(), count, n_in, Y.data(), n_out) &&
                      NN_TrainOne(h, X.data(), n_in, T.data(), n_out, 0.01, &mse) &&
                      NN_TrainOne(h, X.data(), n_in, T.data(), n_out, 0.01, nullptr) &&
                      NN_TrainBatch(h, X.data(), count, n_in, T.data(), n_out, 0.01, &mse);
      g_counting = false;
      EXPECT_TRUE(ok);
      EXPECT_EQ(g_allocations.load(), 0) << set->name << ", network with " << shape.widths.size() << " widths";
      NN_Free(h);
    }
  }
  ASSERT_TRUE(use_kernel_set(loaded.c_str()));
}

}  // namespace
}  // namespace tarvelo
