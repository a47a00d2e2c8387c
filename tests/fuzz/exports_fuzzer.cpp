// libFuzzer target for the sixteen exports.
//
// Each input is decoded into a run of export calls with hostile arguments:
// handles that are live, freed, never issued, 0, -1, INT_MIN or INT_MAX;
// widths, counts, layer indices and lengths that are right, off by one,
// negative or huge; learning rates and data that are NaN, infinite, huge,
// subnormal or signed zeros; buffers that are null or exactly as long as the
// count the library is told. A shadow model of every network and of the
// error history predicts each call's outcome, and after every call the
// fuzzer checks what tarvelo.h promises: refused calls change nothing (not
// the network, not the caller's arrays, not the weight generator), sizes
// follow the accepted layers, freed handles are refused, a batch equals its
// rows one by one, and so on. A broken promise aborts with a message, which
// libFuzzer reports as a crash and saves as an artifact.
//
// Memory stays bounded: layers that would be large are only requested when
// the library must refuse them before allocating (negative, mismatched, or
// so large that in*out doubles cannot exist), and a buffer shorter than its
// stated count is only passed when the call must be refused before reading.
//
// Input format: a sequence of operations, each an op byte followed by the
// argument bytes its decoder reads (see run_operation); reading past the
// end yields zeros. tests/fuzz/make_corpus.py writes the seeds in this form.
// Set TARVELO_FUZZ_TRACE=1 to print every call when replaying an input.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "monitor/mse_history.h"
#include "numerics/weight_generator.h"
#include "tarvelo.h"

namespace {

// ---- Limits that keep one input's memory and time small -------------------

constexpr int kMaxLiveNetworks = 8;
constexpr std::size_t kMaxLayers = 6;
constexpr std::int64_t kMaxWidth = 4096;
constexpr std::int64_t kMaxLayerWeights = 100000;
constexpr std::int64_t kMaxNetworkWeights = 200000;
constexpr std::int64_t kMaxBufferDoubles = 1 << 17;
// Rows times weights of one batch call, so that an input stays fast.
constexpr std::int64_t kMaxBatchWork = 1000000;
constexpr std::size_t kMaxFreedRemembered = 64;
// No machine holds this many doubles: a layer this large must be refused
// before anything is allocated or drawn.
constexpr std::uint64_t kImpossibleWeightCount = std::uint64_t{1} << 61;

const bool g_trace = std::getenv("TARVELO_FUZZ_TRACE") != nullptr;

void trace(const char *format, ...) {
  if (!g_trace) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

[[noreturn]] void broken_promise(int line, const char *condition, const char *context) {
  std::fprintf(stderr, "\nexports_fuzzer: broken promise (line %d): %s\n  during: %s\n", line, condition, context);
  std::abort();
}

char g_call[256];  // the call being checked, for the failure message

#define PROMISE(condition)                                          \
  do {                                                              \
    if (!(condition)) broken_promise(__LINE__, #condition, g_call); \
  } while (0)

void describe_call(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_call, sizeof g_call, format, args);
  va_end(args);
  trace("%s", g_call);
}

bool same_bits(const double *a, const double *b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && same_bits(a.data(), b.data(), a.size());
}
bool same_bits(double a, double b) { return same_bits(&a, &b, 1); }

// The same bits, except that a NaN matches any NaN: the batch exports take
// other instructions than the single-sample ones (samples in lanes, an
// update fused with the next forward pass), and which NaN an operation on
// two NaNs returns, its sign and payload, follows the instruction's operand
// order, which the compiler chooses. Every other value keeps its bits.
bool same_values(const double *a, const double *b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::isnan(a[i]) && std::isnan(b[i])) && !same_bits(&a[i], &b[i], 1)) return false;
  return true;
}
bool same_values(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && same_values(a.data(), b.data(), a.size());
}

// ---- Input decoding -----------------------------------------------------

class ByteReader {
 public:
  ByteReader(const std::uint8_t *data, std::size_t size) : data_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }
  std::int32_t int32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    std::int32_t result;
    std::memcpy(&result, &v, sizeof result);
    return result;
  }
  double raw_double() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
    double result;
    std::memcpy(&result, &v, sizeof result);
    return result;
  }

 private:
  const std::uint8_t *data_;
  std::size_t left_;
};

double bits_to_double(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Values that break careless arithmetic: NaNs (with payloads and sign),
// infinities, the extremes, subnormals, signed zeros, and numbers whose
// square overflows or underflows.
double decode_double(ByteReader &in) {
  static const double kSpecial[] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      2.0,
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      bits_to_double(0x7FF4000000000001ull),  // signalling NaN with a payload
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      std::numeric_limits<double>::min(),
      -std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      1e154,
      -1e154,
      1e-160,
      1e308,
      -3.25,
  };
  constexpr unsigned kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];
  const unsigned selector = in.byte() % 32;
  if (selector < kSpecialCount) return kSpecial[selector];
  if (selector < 28) return static_cast<std::int8_t>(in.byte()) / 8.0;
  return in.raw_double();
}

// A width or length that is usually `natural` (when there is one) and
// otherwise off by one, small, medium, negative, huge or arbitrary.
std::int32_t decode_width(ByteReader &in, std::int64_t natural) {
  static const std::int32_t kHuge[] = {INT_MAX, INT_MIN, 2000000000, 1 << 30, 65536, 46341};
  const unsigned selector = in.byte() % 16;
  if (selector < 6) return natural >= 0 ? static_cast<std::int32_t>(natural) : in.byte() % 9;
  switch (selector) {
    case 6: return static_cast<std::int32_t>(natural + 1);
    case 7: return static_cast<std::int32_t>(natural - 1);
    case 8:
    case 9:
    case 10:
    case 11: return in.byte() % 9;
    case 12: return 1 + 16 * in.byte();
    case 13: return -1 - in.byte();
    case 14: return kHuge[in.byte() % 6];
    default: return in.int32();
  }
}

// A batch count, or a history capacity.
std::int32_t decode_count(ByteReader &in) {
  const unsigned selector = in.byte();
  if (selector % 16 < 8) return 1 + (selector >> 4) % 8;
  switch (selector % 16) {
    case 8: return 0;
    case 9: return -1;
    case 10: return INT_MIN;
    case 11: return INT_MAX;
    case 12: return 1 << 30;
    case 13: return 64;
    case 14: return 1000;
    default: return in.int32();
  }
}

std::int32_t decode_activation(ByteReader &in) {
  const unsigned selector = in.byte() % 8;
  if (selector <= 4) return static_cast<std::int32_t>(selector);
  if (selector == 5) return -1;
  if (selector == 6) return 5;
  return in.int32();
}

// Whether a pointer argument is passed as null.
bool decode_null(ByteReader &in) { return in.byte() % 8 == 0; }

// Contents of an input array: a short pattern of decoded values, repeated.
std::vector<double> decode_pattern(ByteReader &in) {
  std::vector<double> pattern(1 + in.byte() % 4);
  for (double &v : pattern) v = decode_double(in);
  return pattern;
}

// ---- Caller-side arrays -------------------------------------------------

// An array the fuzzer passes to the library: null, or exactly `size`
// doubles on the heap so that AddressSanitizer sees any access beyond them.
class HostArray {
 public:
  HostArray() = default;
  explicit HostArray(std::int64_t size) : size_(size), data_(new double[static_cast<std::size_t>(size)]) {}
  double *get() const { return data_.get(); }
  std::int64_t size() const { return size_; }
  void fill(const std::vector<double> &pattern) {
    for (std::int64_t i = 0; i < size_; ++i) data_[i] = pattern[static_cast<std::size_t>(i) % pattern.size()];
  }
  // A pattern no computation produces, to tell written from untouched.
  void fill_sentinel() {
    for (std::int64_t i = 0; i < size_; ++i)
      data_[i] = bits_to_double(0x7FF5DEAD00000000ull | static_cast<std::uint64_t>(i));
  }
  std::vector<double> contents() const { return std::vector<double>(data_.get(), data_.get() + size_); }

 private:
  std::int64_t size_ = 0;
  std::unique_ptr<double[]> data_;
};

// The array for a stated count: exactly that long when the call may read or
// write it; one double when the count is negative or beyond the cap, which
// is only done when the library must refuse the call before touching it.
HostArray make_array(bool null, std::int64_t stated, bool call_may_succeed) {
  if (null) return HostArray();
  if (stated >= 0 && stated <= kMaxBufferDoubles) return HostArray(stated);
  if (call_may_succeed) std::abort();  // the decoders never let this happen
  return HostArray(1);
}

bool covers(const HostArray &a, std::int64_t count) { return a.get() != nullptr || count == 0; }

// ---- The shadow model ---------------------------------------------------

struct LayerModel {
  std::int64_t in = 0;
  std::int64_t out = 0;
  std::int32_t activation = 3;
  std::vector<double> weights;  // as last read back or set
  std::vector<double> biases;
};

struct NetworkModel {
  std::vector<LayerModel> layers;
  std::int64_t input_width() const { return layers.empty() ? 0 : layers.front().in; }
  std::int64_t output_width() const { return layers.empty() ? 0 : layers.back().out; }
  std::int64_t weight_count() const {
    std::int64_t n = 0;
    for (const LayerModel &layer : layers) n += layer.in * layer.out;
    return n;
  }
};

struct HistoryModel {
  std::deque<double> values;
  std::uint64_t max_points = 1000;
  bool auto_scale = true;
  double fixed_min = 0.0;
  double fixed_max = 1.0;
  void trim() {
    while (values.size() > max_points) values.pop_front();
  }
};

// Handles are process-wide and never reused, so these outlive one input.
std::int64_t g_last_issued = 0;
std::deque<std::int32_t> g_freed;

std::uint32_t lcg_advanced(std::uint32_t state, std::uint64_t steps) {
  for (std::uint64_t i = 0; i < steps; ++i) state = state * 214013u + 2531011u;
  return state;
}

class ExportsSession {
 public:
  explicit ExportsSession(ByteReader &in) : in_(in) {
    // The history is process-wide: start every input from its initial state.
    NN_MSE_Clear();
    NN_MSE_SetMaxPoints(1000);
    NN_MSE_SetAutoScale(0, 0.0, 1.0);
    NN_MSE_SetAutoScale(1, 0.0, 0.0);
    check_history();
    generator_ = tarvelo::generator_state();
  }

  void run() {
    for (int step = 0; !in_.empty() && step < 256; ++step) run_operation();
    describe_call("end of input: checking and freeing every live network");
    for (auto &entry : live_) check_network(entry.first, entry.second);
    while (!live_.empty()) free_handle(live_.begin()->first);
    check_generator();
  }

 private:
  void run_operation() {
    switch (in_.byte() % 16) {
      case 0: create(); break;
      case 1: free_handle(decode_handle()); break;
      case 2: add_dense(); break;
      case 3: sizes(); break;
      case 4: forward(); break;
      case 5: train_one(); break;
      case 6: forward_batch(); break;
      case 7: train_batch(); break;
      case 8: get_weights(); break;
      case 9: set_weights(); break;
      case 10: push(); break;
      case 11: push_many(); break;
      case 12: clear_history(); break;
      case 13: set_max_points(); break;
      case 14: set_auto_scale(); break;
      default: show(); break;
    }
    check_generator();
  }

  // ---- handles ----

  std::int32_t decode_handle() {
    const unsigned selector = in_.byte() % 16;
    if (selector < 8) {
      if (live_.empty()) return 0;
      auto it = live_.begin();
      std::advance(it, selector % live_.size());
      return it->first;
    }
    switch (selector) {
      case 8: return g_freed.empty() ? 0 : g_freed.back();
      case 9: return 0;
      case 10: return -1;
      case 11: return INT_MIN;
      case 12: return INT_MAX;
      case 13: return never_issued(1);
      case 14: return never_issued(1 + in_.byte());
      default: return in_.int32();
    }
  }

  static std::int32_t never_issued(std::int64_t ahead) {
    const std::int64_t h = g_last_issued + ahead;
    return static_cast<std::int32_t>(h <= INT_MAX ? h : INT_MAX);
  }

  NetworkModel *find(std::int32_t h) {
    const auto it = live_.find(h);
    return it == live_.end() ? nullptr : &it->second;
  }

  // ---- checks shared by every call ----

  void check_generator() {
    // Only an accepted NN_AddDense draws from the generator.
    PROMISE(tarvelo::generator_state() == generator_);
  }

  // Sizes, and every weight and bias as the model knows them: bit for bit,
  // or, with nan_alike, with any NaN for any NaN.
  void check_network(std::int32_t h, const NetworkModel &model, bool nan_alike = false) {
    PROMISE(NN_InputSize(h) == model.input_width());
    PROMISE(NN_OutputSize(h) == model.output_width());
    for (std::size_t L = 0; L < model.layers.size(); ++L) {
      const LayerModel &layer = model.layers[L];
      std::vector<double> w, b;
      PROMISE(read_layer(h, static_cast<int>(L), layer, w, b));
      PROMISE(nan_alike ? same_values(w, layer.weights) : same_bits(w, layer.weights));
      PROMISE(nan_alike ? same_values(b, layer.biases) : same_bits(b, layer.biases));
    }
  }

  void check_unchanged(std::int32_t h) {
    if (const NetworkModel *model = find(h)) {
      check_network(h, *model);
    } else {
      check_not_live(h);
    }
  }

  void check_not_live(std::int32_t h) {
    PROMISE(NN_InputSize(h) == 0);
    PROMISE(NN_OutputSize(h) == 0);
    double w = 1.0, b = 2.0;
    PROMISE(!NN_GetWeights(h, 0, &w, 1, &b, 1));
    PROMISE(!NN_AddDense(h, 1, 1, 3));
    PROMISE(w == 1.0 && b == 2.0);
  }

  static bool read_layer(std::int32_t h, int L, const LayerModel &layer, std::vector<double> &w,
                         std::vector<double> &b) {
    HostArray wa(layer.in * layer.out), ba(layer.out);
    if (!NN_GetWeights(h, L, wa.get(), static_cast<int>(wa.size()), ba.get(), static_cast<int>(ba.size())))
      return false;
    w = wa.contents();
    b = ba.contents();
    return true;
  }

  void reread_weights(std::int32_t h, NetworkModel &model) {
    for (std::size_t L = 0; L < model.layers.size(); ++L) {
      LayerModel &layer = model.layers[L];
      PROMISE(read_layer(h, static_cast<int>(L), layer, layer.weights, layer.biases));
    }
  }

  // ---- lifecycle ----

  void create() {
    if (live_.size() >= kMaxLiveNetworks) return;
    describe_call("NN_Create() after handle %" PRId64, g_last_issued);
    const std::int32_t h = NN_Create();
    PROMISE(g_last_issued < INT_MAX);
    PROMISE(h == g_last_issued + 1);
    g_last_issued = h;
    live_[h] = NetworkModel();
    check_network(h, live_[h]);
  }

  void free_handle(std::int32_t h) {
    describe_call("NN_Free(%d)", h);
    const bool was_live = find(h) != nullptr;
    NN_Free(h);
    if (was_live) {
      live_.erase(h);
      g_freed.push_back(h);
      if (g_freed.size() > kMaxFreedRemembered) g_freed.pop_front();
    }
    check_not_live(h);
  }

  void sizes() {
    const std::int32_t h = decode_handle();
    describe_call("NN_InputSize/NN_OutputSize(%d)", h);
    const NetworkModel *model = find(h);
    PROMISE(NN_InputSize(h) == (model ? model->input_width() : 0));
    PROMISE(NN_OutputSize(h) == (model ? model->output_width() : 0));
  }

  void add_dense() {
    const std::int32_t h = decode_handle();
    NetworkModel *model = find(h);
    const bool chained = model && !model->layers.empty();
    const std::int32_t in = decode_width(in_, chained ? model->output_width() : -1);
    const std::int32_t out = decode_width(in_, -1);
    const std::int32_t act = decode_activation(in_);
    describe_call("NN_AddDense(%d, %d, %d, %d)", h, in, out, act);

    const bool refused_early = !model || in < 0 || out < 0 || (chained && in != model->output_width());
    const std::uint64_t weights = refused_early ? 0 : static_cast<std::uint64_t>(in) * static_cast<std::uint64_t>(out);
    const bool impossible = !refused_early && weights > kImpossibleWeightCount;
    if (!refused_early && !impossible) {
      // Would be accepted: only ask for layers that stay small.
      if (in > kMaxWidth || out > kMaxWidth || static_cast<std::int64_t>(weights) > kMaxLayerWeights ||
          model->layers.size() >= kMaxLayers ||
          model->weight_count() + static_cast<std::int64_t>(weights) > kMaxNetworkWeights)
        return;
    }

    const bool accepted = NN_AddDense(h, in, out, act);
    if (refused_early || impossible) {
      PROMISE(!accepted);
      check_unchanged(h);
      return;
    }
    PROMISE(accepted);
    generator_ = lcg_advanced(generator_, weights);
    PROMISE(tarvelo::generator_state() == generator_);

    LayerModel layer;
    layer.in = in;
    layer.out = out;
    layer.activation = (act >= 0 && act < NN_ACT_COUNT) ? act : NN_ACT_LINEAR;
    PROMISE(read_layer(h, static_cast<int>(model->layers.size()), layer, layer.weights, layer.biases));
    // Fresh weights lie in [-s, s] with s = sqrt(gain / max(in, 1)); biases are +0.
    const double gain = NN_ACT_GAIN(layer.activation);
    const double s = std::sqrt(gain / static_cast<double>(in > 0 ? in : 1));
    for (double w : layer.weights) PROMISE(std::fabs(w) <= s);
    for (double b : layer.biases) PROMISE(same_bits(b, 0.0));
    model->layers.push_back(std::move(layer));
    check_network(h, *model);
  }

  // ---- inference ----

  // Checks a produced output against the range of the last activation.
  static bool in_activation_range(std::int32_t act, double y) {
    if (std::isnan(y)) return true;
    switch (act) {
      case NN_ACT_SIGMOID: return y >= 0.0 && y <= 1.0;
      case NN_ACT_RELU: return y >= 0.0;
      case NN_ACT_TANH:
      case NN_ACT_BIPOLAR_SIGMOID: return y >= -1.0 && y <= 1.0;
      default: return true;
    }
  }

  // The handle and row widths of a sample or batch call.
  struct SampleShape {
    std::int32_t h, n_in, n_out;
    NetworkModel *model;
    bool widths_ok;  // the network would accept rows of these widths
  };

  SampleShape decode_widths(std::int32_t h) {
    SampleShape shape;
    shape.h = h;
    shape.model = find(h);
    shape.n_in = decode_width(in_, shape.model ? shape.model->input_width() : -1);
    shape.n_out = decode_width(in_, shape.model ? shape.model->output_width() : -1);
    shape.widths_ok = shape.model && !shape.model->layers.empty() && shape.n_in == shape.model->input_width() &&
                      shape.n_out == shape.model->output_width();
    return shape;
  }

  void forward() {
    const auto [h, n_in, n_out, model, widths_ok] = decode_widths(decode_handle());
    const bool x_null = decode_null(in_);
    const std::vector<double> x_pattern = decode_pattern(in_);
    const bool y_null = decode_null(in_);
    describe_call("NN_Forward(%d, %s, %d, %s, %d)", h, x_null ? "null" : "x", n_in, y_null ? "null" : "y", n_out);

    HostArray x = make_array(x_null, n_in, widths_ok);
    HostArray y = make_array(y_null, n_out, widths_ok);
    x.fill(x_pattern);
    y.fill_sentinel();
    const std::vector<double> y_before = y.contents();
    const bool expected = widths_ok && covers(x, n_in) && covers(y, n_out);

    const bool accepted = NN_Forward(h, x.get(), n_in, y.get(), n_out);
    PROMISE(accepted == expected);
    if (!accepted) {
      PROMISE(same_bits(y.contents(), y_before));
      check_unchanged(h);
      return;
    }
    // Inference changes no weight and gives the same bits every time.
    for (std::int64_t i = 0; i < n_out; ++i) PROMISE(in_activation_range(model->layers.back().activation, y.get()[i]));
    HostArray again(n_out);
    PROMISE(NN_Forward(h, x.get(), n_in, again.get(), n_out));
    PROMISE(same_bits(again.contents(), y.contents()));
    check_network(h, *model);
  }

  // The mean squared error of the network's current output for x against t,
  // in plain arithmetic; false when it is not a finite value to compare.
  static bool plain_mean_squared_error(std::int32_t h, const double *x, std::int64_t n_in, const double *t,
                                       std::int64_t n_out, double &error) {
    if (n_out == 0) return false;
    HostArray y(n_out);
    PROMISE(NN_Forward(h, x, static_cast<int>(n_in), y.get(), static_cast<int>(n_out)));
    double sum = 0.0;
    for (std::int64_t i = 0; i < n_out; ++i) {
      const double d = y.get()[i] - t[i];
      sum += d * d;
    }
    error = sum / static_cast<double>(n_out);
    return std::isfinite(sum);
  }

  static bool nearly_equal(double a, double b) {
    return std::fabs(a - b) <= 1e-9 * std::fmax(std::fabs(a), std::fabs(b)) + 1e-300;
  }

  void train_one() {
    const auto [h, n_in, n_out, model, widths_ok] = decode_widths(decode_handle());
    const bool x_null = decode_null(in_);
    const std::vector<double> x_pattern = decode_pattern(in_);
    const bool t_null = decode_null(in_);
    const std::vector<double> t_pattern = decode_pattern(in_);
    const double lr = decode_double(in_);
    const bool mse_null = decode_null(in_);
    describe_call("NN_TrainOne(%d, %s, %d, %s, %d, %g, %s)", h, x_null ? "null" : "x", n_in, t_null ? "null" : "t",
                  n_out, lr, mse_null ? "null" : "&mse");

    HostArray x = make_array(x_null, n_in, widths_ok);
    HostArray t = make_array(t_null, n_out, widths_ok);
    x.fill(x_pattern);
    t.fill(t_pattern);
    HostArray mse = make_array(mse_null, 1, true);
    mse.fill_sentinel();
    const std::vector<double> mse_before = mse.contents();
    const bool expected = widths_ok && covers(x, n_in) && covers(t, n_out);

    double error_before = 0.0;
    const bool comparable = expected && plain_mean_squared_error(h, x.get(), n_in, t.get(), n_out, error_before);

    const bool accepted = NN_TrainOne(h, x.get(), n_in, t.get(), n_out, lr, mse.get());
    PROMISE(accepted == expected);
    if (!accepted) {
      PROMISE(same_bits(mse.contents(), mse_before));
      check_unchanged(h);
      return;
    }
    if (mse.get() != nullptr) {
      const double m = mse.get()[0];
      if (n_out == 0) PROMISE(std::isnan(m));
      PROMISE(std::isnan(m) || (std::isfinite(m) && m >= 0.0));
      if (comparable) PROMISE(nearly_equal(m, error_before));
    }
    reread_weights(h, *model);
  }

  // ---- batches ----

  struct BatchShape : SampleShape {
    std::int32_t count;
  };

  // Whether a batch that the network accepts is small enough to run.
  static bool affordable(const BatchShape &s) {
    return s.count <= kMaxBatchWork / (s.model->weight_count() + s.model->output_width() + 1);
  }

  BatchShape decode_batch_shape() {
    const std::int32_t h = decode_handle();
    const std::int32_t count = decode_count(in_);
    BatchShape shape;
    static_cast<SampleShape &>(shape) = decode_widths(h);
    shape.count = count;
    return shape;
  }

  // The doubles of `count` rows of `width`, or -1 when that is negative or
  // beyond the cap (then only a call that must be refused may be made).
  static std::int64_t batch_doubles(std::int32_t count, std::int32_t width) {
    if (count < 0 || width < 0) return -1;
    const std::int64_t n = static_cast<std::int64_t>(count) * width;
    return n <= kMaxBufferDoubles ? n : -1;
  }

  void forward_batch() {
    const BatchShape s = decode_batch_shape();
    const bool x_null = decode_null(in_);
    const std::vector<double> x_pattern = decode_pattern(in_);
    const bool y_null = decode_null(in_);
    describe_call("NN_ForwardBatch(%d, %s, %d, %d, %s, %d)", s.h, x_null ? "null" : "X", s.count, s.n_in,
                  y_null ? "null" : "Y", s.n_out);

    const bool may_succeed = s.count > 0 && s.widths_ok;
    const std::int64_t x_doubles = batch_doubles(s.count, s.n_in), y_doubles = batch_doubles(s.count, s.n_out);
    if (may_succeed && (x_doubles < 0 || y_doubles < 0 || !affordable(s))) return;  // valid but too large
    HostArray X = make_array(x_null, x_doubles, may_succeed);
    HostArray Y = make_array(y_null, y_doubles, may_succeed);
    X.fill(x_pattern);
    Y.fill_sentinel();
    const std::vector<double> y_before = Y.contents();
    const bool expected = may_succeed && covers(X, s.n_in) && covers(Y, s.n_out);

    const bool accepted = NN_ForwardBatch(s.h, X.get(), s.count, s.n_in, Y.get(), s.n_out);
    PROMISE(accepted == expected);
    if (!accepted) {
      PROMISE(same_bits(Y.contents(), y_before));
      check_unchanged(s.h);
      return;
    }
    // Row i of the batch is exactly NN_Forward of row i.
    for (std::int64_t i = 0; i < s.count; ++i) {
      HostArray row(s.n_out);
      PROMISE(NN_Forward(s.h, X.get() ? X.get() + i * s.n_in : nullptr, s.n_in, row.get(), s.n_out));
      PROMISE(same_values(row.get(), Y.get() ? Y.get() + i * s.n_out : nullptr, static_cast<std::size_t>(s.n_out)));
    }
    check_network(s.h, *s.model);
  }

  // A second network with the same layers and weights as h, made through
  // the exports; the draws it takes are accounted for in the generator.
  std::int32_t twin_of(const NetworkModel &model) {
    const std::int32_t twin = NN_Create();
    PROMISE(twin == g_last_issued + 1);
    g_last_issued = twin;
    for (std::size_t L = 0; L < model.layers.size(); ++L) {
      const LayerModel &layer = model.layers[L];
      PROMISE(NN_AddDense(twin, static_cast<int>(layer.in), static_cast<int>(layer.out), layer.activation));
      generator_ = lcg_advanced(generator_, static_cast<std::uint64_t>(layer.in * layer.out));
      PROMISE(NN_SetWeights(twin, static_cast<int>(L), layer.weights.data(), static_cast<int>(layer.weights.size()),
                            layer.biases.data(), static_cast<int>(layer.biases.size())));
    }
    return twin;
  }

  void train_batch() {
    const BatchShape s = decode_batch_shape();
    const bool x_null = decode_null(in_);
    const std::vector<double> x_pattern = decode_pattern(in_);
    const bool t_null = decode_null(in_);
    const std::vector<double> t_pattern = decode_pattern(in_);
    const double lr = decode_double(in_);
    const bool mean_null = decode_null(in_);
    describe_call("NN_TrainBatch(%d, %s, %d, %d, %s, %d, %g, %s)", s.h, x_null ? "null" : "X", s.count, s.n_in,
                  t_null ? "null" : "T", s.n_out, lr, mean_null ? "null" : "&mean");

    const bool may_succeed = s.count > 0 && s.widths_ok;
    const std::int64_t x_doubles = batch_doubles(s.count, s.n_in), t_doubles = batch_doubles(s.count, s.n_out);
    if (may_succeed && (x_doubles < 0 || t_doubles < 0 || !affordable(s))) return;  // valid but too large
    HostArray X = make_array(x_null, x_doubles, may_succeed);
    HostArray T = make_array(t_null, t_doubles, may_succeed);
    X.fill(x_pattern);
    T.fill(t_pattern);
    HostArray mean = make_array(mean_null, 1, true);
    mean.fill_sentinel();
    const std::vector<double> mean_before = mean.contents();
    const bool expected = may_succeed && covers(X, s.n_in) && covers(T, s.n_out);

    // Replays the batch as single steps on a twin, before the batch runs.
    std::int32_t twin = 0;
    std::vector<double> step_errors;
    if (expected) {
      twin = twin_of(*s.model);
      for (std::int64_t i = 0; i < s.count; ++i) {
        double m = 0.0;
        PROMISE(NN_TrainOne(twin, X.get() ? X.get() + i * s.n_in : nullptr, s.n_in,
                            T.get() ? T.get() + i * s.n_out : nullptr, s.n_out, lr, &m));
        step_errors.push_back(m);
      }
    }

    const bool accepted = NN_TrainBatch(s.h, X.get(), s.count, s.n_in, T.get(), s.n_out, lr, mean.get());
    PROMISE(accepted == expected);
    if (!accepted) {
      PROMISE(same_bits(mean.contents(), mean_before));
      check_unchanged(s.h);
      return;
    }
    reread_weights(s.h, *s.model);
    // The batch is its rows' single steps in order: the same weights, bit for
    // bit but for which NaN.
    check_network(twin, *s.model, true);
    free_handle(twin);
    if (mean.get() != nullptr) {
      double sum = 0.0;
      int finite = 0;
      for (double m : step_errors) {
        if (std::isfinite(m)) {
          sum += m;
          ++finite;
        }
      }
      const double m = mean.get()[0];
      describe_call("NN_TrainBatch mean %.17g over %d finite errors of %d", m, finite, s.count);
      // The errors are summed with compensation, which turns an overflowing
      // sum into NaN rather than infinity; otherwise the mean is finite.
      if (finite == 0) PROMISE(same_bits(m, 0.0));
      if (finite > 0 && std::isfinite(sum)) PROMISE(std::isfinite(m) && m >= 0.0 && nearly_equal(m, sum / finite));
      if (finite > 0 && !std::isfinite(sum)) PROMISE(std::isnan(m));
    }
  }

  // ---- weight access ----

  struct WeightAccess {
    std::int32_t h, L, w_len, b_len;
    NetworkModel *model;
    const LayerModel *layer;  // null when L is not a layer of a live network
  };

  WeightAccess decode_weight_access() {
    WeightAccess a;
    a.h = decode_handle();
    a.model = find(a.h);
    const std::int64_t layers = a.model ? static_cast<std::int64_t>(a.model->layers.size()) : 0;
    const unsigned selector = in_.byte();
    switch (selector % 16) {
      case 10: a.L = static_cast<std::int32_t>(layers); break;
      case 11: a.L = -1; break;
      case 12: a.L = INT_MIN; break;
      case 13: a.L = INT_MAX; break;
      case 14:
      case 15: a.L = in_.int32(); break;
      default: a.L = static_cast<std::int32_t>((selector >> 4) % (layers + 1)); break;
    }
    a.layer = (a.model && a.L >= 0 && a.L < layers) ? &a.model->layers[static_cast<std::size_t>(a.L)] : nullptr;
    a.w_len = decode_width(in_, a.layer ? a.layer->in * a.layer->out : -1);
    a.b_len = decode_width(in_, a.layer ? a.layer->out : -1);
    return a;
  }

  static bool lengths_match(const WeightAccess &a) {
    return a.layer && a.w_len == a.layer->in * a.layer->out && a.b_len == a.layer->out;
  }

  void get_weights() {
    const WeightAccess a = decode_weight_access();
    const bool w_null = decode_null(in_), b_null = decode_null(in_);
    describe_call("NN_GetWeights(%d, %d, %s, %d, %s, %d)", a.h, a.L, w_null ? "null" : "w", a.w_len,
                  b_null ? "null" : "b", a.b_len);
    const bool may_succeed = lengths_match(a);
    HostArray w = make_array(w_null, a.w_len, may_succeed);
    HostArray b = make_array(b_null, a.b_len, may_succeed);
    w.fill_sentinel();
    b.fill_sentinel();
    const std::vector<double> w_before = w.contents(), b_before = b.contents();
    const bool expected = may_succeed && covers(w, a.w_len) && covers(b, a.b_len);

    const bool accepted = NN_GetWeights(a.h, a.L, w.get(), a.w_len, b.get(), a.b_len);
    PROMISE(accepted == expected);
    if (!accepted) {
      PROMISE(same_bits(w.contents(), w_before));
      PROMISE(same_bits(b.contents(), b_before));
    } else {
      PROMISE(same_bits(w.contents(), a.layer->weights));
      PROMISE(same_bits(b.contents(), a.layer->biases));
    }
    check_unchanged(a.h);
  }

  void set_weights() {
    const WeightAccess a = decode_weight_access();
    const bool w_null = decode_null(in_);
    const std::vector<double> w_pattern = decode_pattern(in_);
    const bool b_null = decode_null(in_);
    const std::vector<double> b_pattern = decode_pattern(in_);
    describe_call("NN_SetWeights(%d, %d, %s, %d, %s, %d)", a.h, a.L, w_null ? "null" : "w", a.w_len,
                  b_null ? "null" : "b", a.b_len);
    const bool may_succeed = lengths_match(a);
    HostArray w = make_array(w_null, a.w_len, may_succeed);
    HostArray b = make_array(b_null, a.b_len, may_succeed);
    w.fill(w_pattern);
    b.fill(b_pattern);
    const bool expected = may_succeed && covers(w, a.w_len) && covers(b, a.b_len);

    const bool accepted = NN_SetWeights(a.h, a.L, w.get(), a.w_len, b.get(), a.b_len);
    PROMISE(accepted == expected);
    if (accepted) {
      LayerModel &layer = a.model->layers[static_cast<std::size_t>(a.L)];
      layer.weights = w.contents();
      layer.biases = b.contents();
    }
    check_unchanged(a.h);
  }

  // ---- the error history ----

  void check_history() {
    const tarvelo::HistorySnapshot snapshot = tarvelo::mse_history().snapshot();
    PROMISE(snapshot.values.size() == history_.values.size());
    PROMISE(std::equal(snapshot.values.begin(), snapshot.values.end(), history_.values.begin(),
                       [](double a, double b) { return same_bits(a, b); }));
    PROMISE(snapshot.auto_scale == history_.auto_scale);
    PROMISE(same_bits(snapshot.fixed_min, history_.fixed_min));
    PROMISE(same_bits(snapshot.fixed_max, history_.fixed_max));
  }

  void push() {
    const double v = decode_double(in_);
    describe_call("NN_MSE_Push(%g)", v);
    NN_MSE_Push(v);
    history_.values.push_back(v);
    history_.trim();
    check_history();
  }

  void push_many() {
    const int n = 8 * in_.byte();
    const std::vector<double> pattern = decode_pattern(in_);
    describe_call("NN_MSE_Push x%d", n);
    for (int i = 0; i < n; ++i) {
      const double v = pattern[static_cast<std::size_t>(i) % pattern.size()];
      NN_MSE_Push(v);
      history_.values.push_back(v);
      history_.trim();
    }
    check_history();
  }

  void clear_history() {
    describe_call("NN_MSE_Clear()");
    NN_MSE_Clear();
    history_.values.clear();
    check_history();
  }

  void set_max_points() {
    const std::int32_t n = decode_count(in_);
    describe_call("NN_MSE_SetMaxPoints(%d)", n);
    NN_MSE_SetMaxPoints(n);
    history_.max_points = static_cast<std::uint64_t>(n < 10 ? 10 : n);
    history_.trim();
    check_history();
  }

  void set_auto_scale() {
    const unsigned selector = in_.byte() % 4;
    const std::int32_t on = selector == 3 ? in_.int32() : (selector == 2 ? -1 : static_cast<std::int32_t>(selector));
    const double min = decode_double(in_), max = decode_double(in_);
    describe_call("NN_MSE_SetAutoScale(%d, %g, %g)", on, min, max);
    NN_MSE_SetAutoScale(on, min, max);
    history_.auto_scale = on != 0;
    if (on == 0) {
      history_.fixed_min = min;
      history_.fixed_max = max;
    }
    check_history();
  }

  void show() {
    const std::int32_t show = in_.byte() % 2 ? in_.int32() : 0;
    describe_call("NN_MSE_Show(%d)", show);
    NN_MSE_Show(show);
    check_history();
  }

  ByteReader &in_;
  std::map<std::int32_t, NetworkModel> live_;  // in creation order
  HistoryModel history_;
  std::uint32_t generator_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ByteReader in(data, size);
  ExportsSession session(in);
  session.run();
  return 0;
}
