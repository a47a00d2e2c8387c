// A C++ host linked against Tarvelo (import library on Windows, the shared
// library on Linux) with a small owning wrapper: fits y = sin(2x) on [-1, 1]
// and copies the trained network into a second one.
#include <tarvelo.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

// Each object owns one library handle from construction to destruction, and failed library calls
// become exceptions that main turns into exit status 1. Layers are added first, because training,
// prediction and weight copying all depend on the widths they set.
class Network {
 public:
  Network() : handle_(NN_Create()) {
    if (handle_ == 0) throw std::runtime_error("NN_Create failed");
  }
  ~Network() { NN_Free(handle_); }
  // A copy would hold the same handle, and both destructors would free it.
  Network(const Network &) = delete;
  Network &operator=(const Network &) = delete;

  void add(int in, int out, int activation) {
    if (!NN_AddDense(handle_, in, out, activation)) throw std::runtime_error("NN_AddDense refused the layer");
    // Recorded only once the library accepts the layer, so an index into shapes_ is also the
    // library's layer index.
    shapes_.push_back({in, out});
  }
  double train(const std::vector<double> &X, const std::vector<double> &T, double lr) {
    double mean = 0;
    // Needs at least one layer, since the width is 0 without any and is the divisor here. X must
    // hold count rows of inputs; its size is not checked.
    const int count = static_cast<int>(T.size()) / NN_OutputSize(handle_);
    if (!NN_TrainBatch(handle_, X.data(), count, NN_InputSize(handle_), T.data(), NN_OutputSize(handle_), lr, &mean))
      throw std::runtime_error("NN_TrainBatch failed");
    return mean;
  }
  double predict(double x) const {
    double y = 0;
    if (!NN_Forward(handle_, &x, 1, &y, 1)) throw std::runtime_error("NN_Forward failed");
    return y;
  }
  // Both networks need the same layer shapes. A mismatch throws, leaving the layers before it
  // already overwritten.
  void copy_weights_to(Network &other) const {
    for (int layer = 0; layer < static_cast<int>(shapes_.size()); ++layer) {
      const int n_w = shapes_[layer].in * shapes_[layer].out, n_b = shapes_[layer].out;
      std::vector<double> w(n_w), b(n_b);
      if (!NN_GetWeights(handle_, layer, w.data(), n_w, b.data(), n_b) ||
          !NN_SetWeights(other.handle_, layer, w.data(), n_w, b.data(), n_b))
        throw std::runtime_error("copying weights failed");
    }
  }

 private:
  struct Shape {
    int in, out;
  };
  int handle_;
  std::vector<Shape> shapes_;
};

int main() {
  try {
    std::vector<double> X, T;
    for (int i = 0; i < 41; ++i) {
      // 17 and 41 share no factor, so each grid point comes up once: i = 3 gives 51 % 41 = 10,
      // hence x = -0.5.
      const double x = -1.0 + ((i * 17) % 41) / 20.0;  // scrambled order suits per-sample SGD
      X.push_back(x);
      T.push_back(std::sin(2 * x));
    }
    Network net, copy;
    for (Network *n : {&net, &copy}) {
      n->add(1, 12, NN_ACT_TANH);
      n->add(12, 1, NN_ACT_LINEAR);
    }
    double mean = 0;
    for (int epoch = 1; epoch <= 400; ++epoch) {
      mean = net.train(X, T, 0.05);
      if (epoch % 100 == 0) std::printf("epoch %3d  mean error %.6f\n", epoch, mean);
    }
    net.copy_weights_to(copy);
    for (double x : {-0.75, 0.0, 0.5}) {
      std::printf("sin(2*%.2f) = %.4f, network %.4f, copy %.4f\n", x, std::sin(2 * x), net.predict(x), copy.predict(x));
      // Exact comparison works because equal weights give equal bits.
      if (net.predict(x) != copy.predict(x)) return 1;
    }
    return mean < 0.01 ? 0 : 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
