// Samples per second, training one sample at a time and inferring, for
// Tarvelo, FANN (double, where it is installed), Eigen 3 (where it is
// found; matrix-vector training, matrix-matrix inference over the batch)
// and a plain non-compensated loop compiled -O3 -march=native -ffast-math,
// on four networks with fixed-seed data. The contenders run in one process, in
// turn, round after round; each figure is the best round. Prints figures,
// asserts nothing.
//
// The ceiling: for each kernel set, the best rate of its compensated
// multiply-adds: its own compensated step on operands in L1, with enough
// independent sums in flight to hide latency (ceiling_probes.h).
// Tarvelo's figures are also printed as the fraction of that ceiling they
// reach, counting the compensated multiply-adds a sample costs.
//
//   speed_bench [--library PATH] [--set NAME | --every-set] [--rounds N]
//
// By default Tarvelo is this program's own copy of the library's objects
// with the kernel set chosen at load; --set forces a set and --every-set
// measures each set this machine runs. --library loads a built library
// (libtarvelo.so, Tarvelo.dll) instead and measures it as a host sees it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_options.h"
#include "ceiling_probes.h"
#include "kernels/kernel_sets.h"
#include "plain_network.h"
#if defined(TARVELO_BENCH_WITH_EIGEN)
#include "eigen_network.h"
#endif
#include "tarvelo.h"
#include "tarvelo_loader.h"

#if defined(TARVELO_BENCH_WITH_FANN)
#include <doublefann.h>
#endif

namespace {

struct NetworkShape {
  const char *name;
  std::vector<int> widths;
  std::vector<int> activations;  // Tarvelo's codes: 0 sigmoid, 1 relu, 2 tanh, 3 linear
};

const NetworkShape kShapes[] = {
    {"4-16-1 relu, linear", {4, 16, 1}, {1, 3}},
    {"32-64-64-1 tanh, tanh, linear", {32, 64, 64, 1}, {2, 2, 3}},
    {"256-256-256-10 sigmoid, sigmoid, linear", {256, 256, 256, 10}, {0, 0, 3}},
    {"784-128-10 relu, linear", {784, 128, 10}, {1, 3}},
};

constexpr double kLearningRate = 0.001;

struct Data {
  int count, n_in, n_out;
  std::vector<double> X, T;
};

Data make_data(const NetworkShape &shape) {
  long weights = 0;
  for (std::size_t l = 0; l + 1 < shape.widths.size(); ++l) weights += long{shape.widths[l]} * shape.widths[l + 1];
  Data data{static_cast<int>(std::clamp(4000000L / weights, 256L, 20000L)),
            shape.widths.front(),
            shape.widths.back(),
            {},
            {}};
  std::mt19937_64 engine(2024);
  std::uniform_real_distribution<double> input(-1.0, 1.0), target(0.0, 1.0);
  data.X.resize(static_cast<std::size_t>(data.count) * data.n_in);
  data.T.resize(static_cast<std::size_t>(data.count) * data.n_out);
  for (double &x : data.X) x = input(engine);
  for (double &t : data.T) t = target(engine);
  return data;
}

// One network of one contender: a training pass and an inference pass over
// the whole data set.
struct Contender {
  std::string name;
  std::function<void(const Data &)> train, infer;
  std::function<void()> release;
  double train_seconds = 1e300, infer_seconds = 1e300;
};

double seconds_of(const std::function<void(const Data &)> &pass, const Data &data) {
  const auto start = std::chrono::steady_clock::now();
  pass(data);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Contender tarvelo_contender(const TarveloApi &api, const NetworkShape &shape, std::vector<double> &Y) {
  const int h = api.Create();
  for (std::size_t l = 0; l + 1 < shape.widths.size(); ++l)
    api.AddDense(h, shape.widths[l], shape.widths[l + 1], shape.activations[l]);
  Contender c;
  c.name = "Tarvelo";
  c.train = [&api, h](const Data &d) {
    double mse = 0;
    api.TrainBatch(h, d.X.data(), d.count, d.n_in, d.T.data(), d.n_out, kLearningRate, &mse);
  };
  c.infer = [&api, h, &Y](const Data &d) { api.ForwardBatch(h, d.X.data(), d.count, d.n_in, Y.data(), d.n_out); };
  c.release = [&api, h] { api.Free(h); };
  return c;
}

#if defined(TARVELO_BENCH_WITH_FANN)
// FANN made to do the same work: incremental training, momentum 0, the
// linear error function, and the learning rate scaled so that a step has
// Tarvelo's size (Tarvelo's output gradient is 2 (y - t) / n_out). Its
// sigmoid at steepness 0.5 is the logistic function and its symmetric
// sigmoid at steepness 1 is tanh; FANN 2.2 has no ReLU, so its piecewise
// linear function (clipped to [0, 1]) stands in.
Contender fann_contender(const NetworkShape &shape) {
  std::vector<unsigned> widths(shape.widths.begin(), shape.widths.end());
  struct fann *ann = fann_create_standard_array(static_cast<unsigned>(widths.size()), widths.data());
  fann_set_training_algorithm(ann, FANN_TRAIN_INCREMENTAL);
  fann_set_learning_momentum(ann, 0.0f);
  fann_set_train_error_function(ann, FANN_ERRORFUNC_LINEAR);
  fann_set_learning_rate(ann, static_cast<float>(2.0 * kLearningRate / shape.widths.back()));
  for (std::size_t l = 0; l < shape.activations.size(); ++l) {
    const int layer = static_cast<int>(l) + 1;
    switch (shape.activations[l]) {
      case 0:
        fann_set_activation_function_layer(ann, FANN_SIGMOID, layer);
        fann_set_activation_steepness_layer(ann, 0.5, layer);
        break;
      case 1:
        fann_set_activation_function_layer(ann, FANN_LINEAR_PIECE, layer);
        fann_set_activation_steepness_layer(ann, 1.0, layer);
        break;
      case 2:
        fann_set_activation_function_layer(ann, FANN_SIGMOID_SYMMETRIC, layer);
        fann_set_activation_steepness_layer(ann, 1.0, layer);
        break;
      default:
        fann_set_activation_function_layer(ann, FANN_LINEAR, layer);
        fann_set_activation_steepness_layer(ann, 1.0, layer);
        break;
    }
  }
  Contender c;
  c.name = "FANN";
  c.train = [ann](const Data &d) {
    for (int i = 0; i < d.count; ++i)
      fann_train(ann, const_cast<double *>(&d.X[static_cast<std::size_t>(i) * d.n_in]),
                 const_cast<double *>(&d.T[static_cast<std::size_t>(i) * d.n_out]));
  };
  c.infer = [ann](const Data &d) {
    volatile double sink = 0;
    for (int i = 0; i < d.count; ++i)
      sink = fann_run(ann, const_cast<double *>(&d.X[static_cast<std::size_t>(i) * d.n_in]))[0];
    (void)sink;
  };
  c.release = [ann] { fann_destroy(ann); };
  return c;
}
#endif

// A peer's training: its train(x, t, lr) on every row in turn.
template <class Peer>
std::function<void(const Data &)> trains_sample_by_sample(std::shared_ptr<Peer> network) {
  return [network](const Data &d) {
    for (int i = 0; i < d.count; ++i)
      network->train(&d.X[static_cast<std::size_t>(i) * d.n_in], &d.T[static_cast<std::size_t>(i) * d.n_out],
                     kLearningRate);
  };
}

Contender plain_contender(const NetworkShape &shape, std::vector<double> &Y) {
  auto network = std::make_shared<PlainNetwork>(shape.widths, shape.activations, 7);
  Contender c;
  c.name = "plain loop";
  c.train = trains_sample_by_sample(network);
  c.infer = [network, &Y](const Data &d) {
    for (int i = 0; i < d.count; ++i)
      network->forward(&d.X[static_cast<std::size_t>(i) * d.n_in], &Y[static_cast<std::size_t>(i) * d.n_out]);
  };
  c.release = [] {};
  return c;
}

#if defined(TARVELO_BENCH_WITH_EIGEN)
Contender eigen_contender(const NetworkShape &shape, std::vector<double> &Y) {
  auto network = std::make_shared<EigenNetwork>(shape.widths, shape.activations, 7);
  Contender c;
  c.name = "Eigen 3";
  c.train = trains_sample_by_sample(network);
  c.infer = [network, &Y](const Data &d) { network->forward_batch(d.X.data(), d.count, Y.data()); };
  c.release = [] {};
  return c;
}
#endif

// Compensated multiply-adds per sample: inference sums in * out products
// per layer; a training step sums the same in its forward pass and again in
// the input gradient, less the first layer's input gradient, which the
// library does not compute (network.cpp passes no gradient buffer to layer
// 0). The weight update (in * out plain fused steps, no sum) is work the
// figure does not count.
double inference_multiply_adds(const NetworkShape &shape) {
  double sum = 0;
  for (std::size_t l = 0; l + 1 < shape.widths.size(); ++l) sum += double{1} * shape.widths[l] * shape.widths[l + 1];
  return sum;
}
double training_multiply_adds(const NetworkShape &shape) {
  return 2 * inference_multiply_adds(shape) - double{1} * shape.widths[0] * shape.widths[1];
}

// Compensated multiply-adds per second of the set's ceiling probe (its
// compensated step with operands in L1 and enough sums in flight to hide
// the additions' latency), the best of `rounds` rounds.
double kernel_ceiling(const tarvelo::KernelSet &set, int rounds = 15) {
  using bench::kProbeInputs;
  using bench::kProbeRows;
  const bench::CeilingProbe probe = bench::ceiling_probe(set.name);
  if (probe == nullptr) {
    std::fprintf(stderr, "no ceiling probe for kernel set %s\n", set.name);
    std::exit(1);
  }
  std::vector<double> block(kProbeInputs * kProbeRows), x(kProbeInputs);
  std::mt19937_64 engine(99);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (double &w : block) w = value(engine);
  for (double &v : x) v = value(engine);
  // Milliseconds a round: 8 million steps.
  const std::size_t passes = 2000;
  double best = 1e300, sink = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    sink += probe(block.data(), x.data(), passes);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  volatile double keep = sink;
  (void)keep;
  return static_cast<double>(passes) * kProbeInputs * kProbeRows / best;
}

// The ceiling is measured again in every round, between the contenders, and
// the best so far counts: a busy machine slows the figures and the ceiling
// alike only when both are measured in the same moments.
void run_table(const TarveloApi &api, const char *label, int rounds, const tarvelo::KernelSet &ceiling_set,
               double ceiling) {
  std::printf("\nTarvelo: %s\n", label);
  std::printf("%-40s %8s | %12s %12s %7s %6s | %12s %12s %7s %6s\n", "network", "", "train/s", "", "", "", "infer/s",
              "", "", "");
  std::printf("%-40s %8s | %12s %12s %7s %6s | %12s %12s %7s %6s\n", "", "samples", "contender", "", "T / it", "ceil",
              "contender", "", "T / it", "ceil");
  for (const NetworkShape &shape : kShapes) {
    const Data data = make_data(shape);
    std::vector<double> Y(static_cast<std::size_t>(data.count) * data.n_out);
    std::vector<Contender> contenders;
    contenders.push_back(tarvelo_contender(api, shape, Y));
#if defined(TARVELO_BENCH_WITH_FANN)
    contenders.push_back(fann_contender(shape));
#endif
#if defined(TARVELO_BENCH_WITH_EIGEN)
    contenders.push_back(eigen_contender(shape, Y));
#endif
    contenders.push_back(plain_contender(shape, Y));
    for (int round = 0; round < rounds; ++round) {
      for (Contender &c : contenders) {
        c.train_seconds = std::min(c.train_seconds, seconds_of(c.train, data));
        c.infer_seconds = std::min(c.infer_seconds, seconds_of(c.infer, data));
      }
      ceiling = std::max(ceiling, kernel_ceiling(ceiling_set, 1));
    }
    const Contender &tarvelo = contenders.front();
    for (const Contender &c : contenders) {
      const double train_rate = data.count / c.train_seconds, infer_rate = data.count / c.infer_seconds;
      // How many times faster Tarvelo is than this contender (above 1:
      // Tarvelo is faster), and, for Tarvelo, the fraction of the ceiling.
      char train_ceiling[16] = "", infer_ceiling[16] = "";
      if (&c == &tarvelo) {
        std::snprintf(train_ceiling, sizeof train_ceiling, "%5.1f%%",
                      100 * training_multiply_adds(shape) * train_rate / ceiling);
        std::snprintf(infer_ceiling, sizeof infer_ceiling, "%5.1f%%",
                      100 * inference_multiply_adds(shape) * infer_rate / ceiling);
      }
      std::printf("%-40s %8d | %-12s %12.0f %7.2f %6s | %-12s %12.0f %7.2f %6s\n", &c == &tarvelo ? shape.name : "",
                  data.count, c.name.c_str(), train_rate, c.train_seconds / tarvelo.train_seconds, train_ceiling,
                  c.name.c_str(), infer_rate, c.infer_seconds / tarvelo.infer_seconds, infer_ceiling);
    }
    for (Contender &c : contenders) c.release();
  }
  std::printf("ceiling of set %s, the best of this table's rounds: %.3g compensated multiply-adds/s\n",
              ceiling_set.name, ceiling);
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options options;
  if (!bench::parse_options(argc, argv, options)) return 2;
  const char *library = options.library;
  const int rounds = options.rounds;
  const char *build = bench::build_label();
  std::printf("CPU: %s\n%s; T / it: the contender's time over Tarvelo's (above 1: Tarvelo is faster)\n",
              bench::cpu_model().c_str(), build);
  std::string sets;
  for (const tarvelo::KernelSet *s : tarvelo::runnable_kernel_sets()) sets += std::string(" ") + s->name;
  std::printf("kernel sets this machine runs, fastest first:%s\n", sets.c_str());
  std::printf(
      "ceiling: each set's compensated step on operands in L1, sums in flight to hide latency, the best of 15\n"
      "rounds here and of one more in each round of a table; ceil: Tarvelo's compensated multiply-adds per\n"
      "sample (infer: sum in*out; train: 2 sum in*out - in*out of layer 1, the update not counted) x\n"
      "samples/s over its set's ceiling\n");
  std::vector<std::pair<const tarvelo::KernelSet *, double>> ceilings;
  for (const tarvelo::KernelSet *s : tarvelo::runnable_kernel_sets()) {
    ceilings.emplace_back(s, kernel_ceiling(*s));
    std::printf("  %-10s %10.3g compensated multiply-adds/s\n", s->name, ceilings.back().second);
  }
  auto ceiling_entry = [&ceilings](const std::string &name) {
    for (const auto &entry : ceilings)
      if (name == entry.first->name) return entry;
    return ceilings.front();
  };

  if (library != nullptr) {
    TarveloApi api{};
    if (!bench::load_library(library, api)) return 1;
    const std::string label = bench::loaded_library_label(library);
    const auto entry = ceiling_entry(tarvelo::kernels().name);
    run_table(api, label.c_str(), rounds, *entry.first, entry.second);
    tarvelo_unload(&api);
    return 0;
  }
  const TarveloApi api = bench::linked_api();
  for (const std::string &name : bench::kernel_sets_to_measure(options)) {
    if (!tarvelo::use_kernel_set(name.c_str())) {
      std::fprintf(stderr, "this machine does not run kernel set %s\n", name.c_str());
      return 1;
    }
    const auto entry = ceiling_entry(name);
    run_table(api, ("the library's objects linked in, kernel set " + name).c_str(), rounds, *entry.first, entry.second);
  }
  return 0;
}
