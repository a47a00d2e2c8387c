// Speed of the library's correctly rounded exp and tanh beside the system
// libm's, on the ranges a network's pre-activations see, and the cost of the
// floating-point guard every export runs under. Figures, never asserted.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/kernel_sets.h"
#include "numerics/elementary_functions.h"
#include "platform/floating_point_guard.h"

namespace {

std::vector<double> inputs(double range) {
  std::mt19937_64 generator(42);
  std::uniform_real_distribution<double> uniform(-range, range);
  std::vector<double> xs(4096);
  for (double &x : xs) x = uniform(generator);
  return xs;
}

template <double (*F)(double)>
void run(benchmark::State &state) {
  const std::vector<double> xs = inputs(static_cast<double>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(xs[i]));
    i = (i + 1) & 4095;
  }
}

double system_exp(double x) { return std::exp(x); }
double system_tanh(double x) { return std::tanh(x); }

BENCHMARK(run<tarvelo::correctly_rounded_exp>)->Name("exp/ours")->Arg(1)->Arg(8)->Arg(40);
BENCHMARK(run<system_exp>)->Name("exp/system")->Arg(1)->Arg(8)->Arg(40);
BENCHMARK(run<tarvelo::correctly_rounded_tanh>)->Name("tanh/ours")->Arg(1)->Arg(4)->Arg(20);
BENCHMARK(run<system_tanh>)->Name("tanh/system")->Arg(1)->Arg(4)->Arg(20);

// Per element over a layer's worth of outputs (64), with the kernel set in
// use: the vector sets decide most lanes several at a time.
template <bool kExp>
void over_arrays(benchmark::State &state) {
  const std::vector<double> xs = inputs(static_cast<double>(state.range(0)));
  std::vector<double> ys(64);
  std::size_t i = 0;
  const tarvelo::KernelSet &set = tarvelo::kernels();
  for (auto _ : state) {
    (kExp ? set.exp_many : set.tanh_many)(xs.data() + i, ys.data(), 64);
    benchmark::DoNotOptimize(ys.data());
    i = (i + 64) & 4095;
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(over_arrays<true>)->Name("exp/ours, 64 at a time")->Arg(1)->Arg(8)->Arg(40);
BENCHMARK(over_arrays<false>)->Name("tanh/ours, 64 at a time")->Arg(1)->Arg(4)->Arg(20);

void floating_point_guard(benchmark::State &state) {
  for (auto _ : state) {
    const tarvelo::FloatingPointGuard guard;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(floating_point_guard);

}  // namespace

BENCHMARK_MAIN();
