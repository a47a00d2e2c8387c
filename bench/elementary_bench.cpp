// Speed of the library's correctly rounded exp and tanh beside the system
// libm's, on the ranges a network's pre-activations see, and the cost of the
// floating-point guard every export runs under. Figures, never asserted.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "api/floating_point_guard.h"
#include "engine/elementary_functions.h"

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

void floating_point_guard(benchmark::State &state) {
  for (auto _ : state) {
    const tarvelo::FloatingPointGuard guard;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(floating_point_guard);

}  // namespace

BENCHMARK_MAIN();
