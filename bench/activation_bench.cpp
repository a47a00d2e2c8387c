// Nanoseconds per activation over the whole range of pre-activations: a
// 1-input, 1000-output layer whose weights put every pre-activation z in
// one band of |z| (biases 0, input 1, weights drawn uniformly in the band
// with both signs), run through NN_ForwardBatch. One row per band, one
// column per activation; under the table, each activation's median over
// the bands and its slowest band over that median, so that a band where a
// function leaves its fast path stands out. Prints figures, asserts
// nothing.
//
//   activation_bench [--library PATH] [--set NAME | --every-set] [--rounds N]
//
// By default Tarvelo is this program's own copy of the library's objects
// with the kernel set chosen at load; --set forces a set and --every-set
// measures each set this machine runs. --library loads a built library
// (libtarvelo.so, Tarvelo.dll) instead and measures it as a host sees it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_options.h"
#include "kernels/kernel_sets.h"
#include "tarvelo.h"
#include "tarvelo_loader.h"

namespace {

struct Band {
  const char *label;
  double low, high;  // low <= |z| < high
};

// Decades of |z|, then the bands up to the thresholds of exp: e^-|z| is
// subnormal from 708.4 on and 0 from 745.14 on; tanh is ±1 from 19.1 on.
const Band kBands[] = {
    {"[0, 1e-3)", 0.0, 1e-3},     {"[1e-3, 1e-2)", 1e-3, 1e-2}, {"[1e-2, 0.1)", 1e-2, 0.1},
    {"[0.1, 1)", 0.1, 1.0},       {"[1, 10)", 1.0, 10.0},       {"[10, 100)", 10.0, 100.0},
    {"[100, 708)", 100.0, 708.0}, {"[708, 710)", 708.0, 710.0}, {"[710, 745.2)", 710.0, 745.2},
    {"[745.2, 1e4)", 745.2, 1e4},
};
constexpr int kBandCount = sizeof kBands / sizeof kBands[0];

struct Activation {
  const char *name;
  int code;  // Tarvelo's: 0 sigmoid, 1 relu, 2 tanh, 3 linear, 4 bipolar sigmoid
};

const Activation kActivations[] = {{"Sigmoid", 0}, {"Bipolar", 4}, {"Tanh", 2}, {"ReLU", 1}, {"Linear", 3}};
constexpr int kActivationCount = sizeof kActivations / sizeof kActivations[0];

constexpr int kOutputs = 1000;
constexpr int kSamples = 32;  // rows of one NN_ForwardBatch call

// The best of `rounds` calls, in nanoseconds per activation.
double ns_per_activation(const TarveloApi &api, int activation, const Band &band, int rounds) {
  const int h = api.Create();
  api.AddDense(h, 1, kOutputs, activation);
  std::mt19937_64 engine(708);
  std::uniform_real_distribution<double> magnitude(band.low, band.high);
  std::vector<double> w(kOutputs), b(kOutputs, 0.0);
  for (int i = 0; i < kOutputs; ++i) w[i] = (i % 2 == 0 ? 1.0 : -1.0) * magnitude(engine);
  api.SetWeights(h, 0, w.data(), kOutputs, b.data(), kOutputs);
  const std::vector<double> X(kSamples, 1.0);
  std::vector<double> Y(static_cast<std::size_t>(kSamples) * kOutputs);
  api.ForwardBatch(h, X.data(), kSamples, 1, Y.data(), kOutputs);  // the first call allocates
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    api.ForwardBatch(h, X.data(), kSamples, 1, Y.data(), kOutputs);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  api.Free(h);
  return best * 1e9 / (double{kSamples} * kOutputs);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run_table(const TarveloApi &api, const char *label, int rounds) {
  std::printf("\nTarvelo: %s\n", label);
  std::printf("%-14s", "|z|");
  for (const Activation &a : kActivations) std::printf(" %9s", a.name);
  std::printf("\n");
  double ns[kActivationCount][kBandCount];
  for (int band = 0; band < kBandCount; ++band) {
    std::printf("%-14s", kBands[band].label);
    for (int a = 0; a < kActivationCount; ++a) {
      ns[a][band] = ns_per_activation(api, kActivations[a].code, kBands[band], rounds);
      std::printf(" %9.2f", ns[a][band]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  double medians[kActivationCount];
  std::printf("%-14s", "median");
  for (int a = 0; a < kActivationCount; ++a) {
    medians[a] = median(std::vector<double>(ns[a], ns[a] + kBandCount));
    std::printf(" %9.2f", medians[a]);
  }
  std::printf("\n%-14s", "worst/median");
  for (int a = 0; a < kActivationCount; ++a)
    std::printf(" %9.2f", *std::max_element(ns[a], ns[a] + kBandCount) / medians[a]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options options;
  if (!bench::parse_options(argc, argv, options)) return 2;
  const char *library = options.library;
  const int rounds = options.rounds;
  const char *build = bench::build_label();
  std::printf("CPU: %s\n%s\n", bench::cpu_model().c_str(), build);
  std::printf(
      "ns per activation: NN_ForwardBatch of %d samples (input 1) through a 1-input, %d-output layer,\n"
      "biases 0, weights uniform in the band of |z| with both signs; best of %d calls. Bipolar: the\n"
      "bipolar sigmoid. worst/median: the slowest band over the median of the bands.\n",
      kSamples, kOutputs, rounds);

  if (library != nullptr) {
    TarveloApi api{};
    if (!bench::load_library(library, api)) return 1;
    const std::string label = bench::loaded_library_label(library);
    run_table(api, label.c_str(), rounds);
    tarvelo_unload(&api);
    return 0;
  }
  const TarveloApi api = bench::linked_api();
  for (const std::string &name : bench::kernel_sets_to_measure(options)) {
    if (!tarvelo::use_kernel_set(name.c_str())) {
      std::fprintf(stderr, "this machine does not run kernel set %s\n", name.c_str());
      return 1;
    }
    run_table(api, ("the library's objects linked in, kernel set " + name).c_str(), rounds);
  }
  return 0;
}
