// Speed figures: inference and training through the exports, the cost of
// the per-call guard (registry look-up plus the network's lock), and the
// two fused multiply-add kernels.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "api/network_registry.h"
#include "kernels/kernel_sets.h"
#include "model/network.h"
#include "numerics/fused_multiply_add.h"
#include "tarvelo.h"

namespace {

// The caller owns the handle and must pass it to NN_Free. The layers are 4 to 16 with relu, then
// 16 to 1 linear.
int make_4_16_1() {
  const int h = NN_Create();
  NN_AddDense(h, 4, 16, 1);
  NN_AddDense(h, 16, 1, 3);
  return h;
}

void ForwardThroughExport(benchmark::State &state) {
  const int h = make_4_16_1();
  const double x[4] = {0.1, 0.2, 0.3, 0.4};
  double y = 0;
  for (auto _ : state) {
    NN_Forward(h, x, 4, &y, 1);
    benchmark::DoNotOptimize(y);
  }
  NN_Free(h);
}
BENCHMARK(ForwardThroughExport);

// Uses the same layers and input as ForwardThroughExport but no handle, so the gap between the two
// figures is the cost of going through the export.
void ForwardOnNetworkDirectly(benchmark::State &state) {
  tarvelo::Network network;
  network.add_layer(4, 16, 1);
  network.add_layer(16, 1, 3);
  const double x[4] = {0.1, 0.2, 0.3, 0.4};
  double y = 0;
  for (auto _ : state) {
    network.forward(x, 4, &y, 1);
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(ForwardOnNetworkDirectly);

// What every call on a network pays before it computes anything.
void CallGuard(benchmark::State &state) {
  const int h = make_4_16_1();
  for (auto _ : state) {
    std::shared_ptr<tarvelo::NetworkEntry> entry = tarvelo::network_registry().find(h);
    // Declared after entry, so the lock is released before the shared pointer that keeps its owner
    // alive is dropped.
    std::lock_guard<tarvelo::Mutex> guard(entry->lock);
    benchmark::DoNotOptimize(entry.get());
  }
  NN_Free(h);
}
BENCHMARK(CallGuard);
// Each thread runs the whole function and makes its own network, so the two share the registry but
// take different locks.
BENCHMARK(CallGuard)->Threads(2);

void TrainBatch64Samples(benchmark::State &state) {
  const int h = make_4_16_1();
  std::vector<double> X(64 * 4), T(64);
  // A fixed pattern: inputs cycle through 0 to 0.6 and targets through 0 to 0.8. Sample 2, input 3
  // gets 11 % 7 * 0.1, about 0.4.
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 4; ++j) X[i * 4 + j] = (i * 4 + j) % 7 * 0.1;
    T[i] = (i % 5) * 0.2;
  }
  double mean = 0;
  for (auto _ : state) {
    NN_TrainBatch(h, X.data(), 64, 4, T.data(), 1, 0.01, &mean);
    benchmark::DoNotOptimize(mean);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  NN_Free(h);
}
BENCHMARK(TrainBatch64Samples);

void ForwardWideLayer(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const int h = NN_Create();
  NN_AddDense(h, n, n, 2);
  std::vector<double> x(n, 0.5), y(n);
  for (auto _ : state) {
    NN_Forward(h, x.data(), n, y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  // Counts weights, not calls: at n = 256 each iteration is 65536 items, though the time also
  // includes 256 tanh evaluations.
  state.SetItemsProcessed(state.iterations() * n * n);
  NN_Free(h);
}
BENCHMARK(ForwardWideLayer)->Arg(256);

// Each result is the next call's first operand, so the calls form a chain and the figure reflects
// latency rather than throughput.
template <double (*Kernel)(double, double, double)>
void FmaKernel(benchmark::State &state) {
  double acc = 0.5;
  for (auto _ : state) {
    acc = Kernel(acc, 1.0000001, 1e-9);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(FmaKernel<tarvelo::fma_software>)->Name("FmaSoftware");
BENCHMARK(FmaKernel<tarvelo::fused_multiply_add>)->Name("FmaDispatched");

}  // namespace

BENCHMARK_MAIN();
