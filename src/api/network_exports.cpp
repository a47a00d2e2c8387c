// The eleven exported network functions. Each runs under the library's own
// floating-point environment, validates its arguments, takes shared
// ownership of the network, serialises on it, and lets no exception escape:
// a failure is reported only as false or 0.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "model/activation.h"
#include "network_registry.h"
#include "platform/floating_point_guard.h"
#include "tarvelo.h"

static_assert(sizeof(bool) == 1, "the exports return one-byte booleans");

namespace tarvelo {
namespace {

// Runs work(network) with the network for h locked; returns `failed` when h
// is not live or the work throws (only possible for lack of memory).
template <typename Result, typename Work>
Result with_network(int h, Result failed, Work work) noexcept {
  const FloatingPointGuard environment;
  try {
    const std::shared_ptr<NetworkEntry> entry = network_registry().find(h);
    if (!entry) return failed;
    std::lock_guard<Mutex> guard(entry->lock);
    return work(entry->network);
  } catch (...) {
    return failed;
  }
}

// A pointer the host must pass for `count` doubles: null only with no doubles.
bool covers(const void *p, std::int64_t count) { return p != nullptr || count == 0; }

bool valid_layer_arrays(Network &network, int L, const void *w, int w_len, const void *b, int b_len) {
  if (L < 0 || static_cast<std::uint64_t>(L) >= network.layer_count()) return false;
  const DenseLayer &layer = network.layer(static_cast<std::size_t>(L));
  const std::uint64_t weights = layer.in() * layer.out();
  return w_len >= 0 && static_cast<std::uint64_t>(w_len) == weights && b_len >= 0 &&
         static_cast<std::uint64_t>(b_len) == layer.out() && covers(w, w_len) && covers(b, b_len);
}

}  // namespace
}  // namespace tarvelo

using namespace tarvelo;

extern "C" {

int NN_Create(void) {
  const FloatingPointGuard environment;
  return network_registry().create();
}

void NN_Free(int h) {
  const FloatingPointGuard environment;
  network_registry().destroy(h);
}

bool NN_AddDense(int h, int in, int out, int act) {
  return with_network(h, false,
                      [&](Network &network) { return network.add_layer(in, out, normalized_activation(act)); });
}

int NN_InputSize(int h) {
  return with_network(h, 0, [](Network &network) { return static_cast<int>(network.input_width()); });
}

int NN_OutputSize(int h) {
  return with_network(h, 0, [](Network &network) { return static_cast<int>(network.output_width()); });
}

bool NN_Forward(int h, const double *x, int n_in, double *y, int n_out) {
  if (!covers(x, n_in) || !covers(y, n_out)) return false;
  return with_network(h, false, [&](Network &network) { return network.forward(x, n_in, y, n_out); });
}

bool NN_TrainOne(int h, const double *x, int n_in, const double *t, int n_out, double lr, double *mse_out) {
  if (!covers(x, n_in) || !covers(t, n_out)) return false;
  return with_network(h, false, [&](Network &network) { return network.train_one(x, n_in, t, n_out, lr, mse_out); });
}

bool NN_ForwardBatch(int h, const double *X, int count, int n_in, double *Y, int n_out) {
  if (count <= 0) return false;
  if (!covers(X, n_in) || !covers(Y, n_out)) return false;
  return with_network(h, false, [&](Network &network) { return network.forward_batch(X, count, n_in, Y, n_out); });
}

bool NN_TrainBatch(int h, const double *X, int count, int n_in, const double *T, int n_out, double lr,
                   double *mean_mse_out) {
  if (count <= 0) return false;
  if (!covers(X, n_in) || !covers(T, n_out)) return false;
  return with_network(
      h, false, [&](Network &network) { return network.train_batch(X, count, n_in, T, n_out, lr, mean_mse_out); });
}

bool NN_GetWeights(int h, int L, double *w, int w_len, double *b, int b_len) {
  return with_network(h, false, [&](Network &network) {
    if (!valid_layer_arrays(network, L, w, w_len, b, b_len)) return false;
    const DenseLayer &layer = network.layer(static_cast<std::size_t>(L));
    layer.read_weights(w);
    std::copy(layer.biases().begin(), layer.biases().end(), b);
    return true;
  });
}

bool NN_SetWeights(int h, int L, const double *w, int w_len, const double *b, int b_len) {
  return with_network(h, false, [&](Network &network) {
    if (!valid_layer_arrays(network, L, w, w_len, b, b_len)) return false;
    DenseLayer &layer = network.layer(static_cast<std::size_t>(L));
    layer.write_weights(w);
    std::copy(b, b + b_len, layer.mutable_biases());
    return true;
  });
}

}  // extern "C"
