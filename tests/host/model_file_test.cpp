// tarvelo_model.h in a host linked against the library: seeded weights,
// saving and loading, and refusing every kind of damaged or hostile file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/doubles.h"
#include "tarvelo_model.h"

namespace {

using Bytes = std::vector<unsigned char>;

using test_support::bits;

struct Shape {
  std::vector<int> widths, activations;
};

// A network of `shape` seeded from `seed`, as a host builds it.
int seeded_network(const Shape &shape, std::uint32_t seed) {
  const int h = NN_Create();
  for (std::size_t k = 0; k < shape.activations.size(); ++k) {
    const int in = shape.widths[k], out = shape.widths[k + 1];
    std::vector<double> w(static_cast<std::size_t>(in) * out + 1), b(out + 1, 0.0);
    tarvelo_draw_weights(&seed, in, out, shape.activations[k], w.data());
    EXPECT_TRUE(NN_AddDense(h, in, out, shape.activations[k]));
    EXPECT_TRUE(NN_SetWeights(h, static_cast<int>(k), w.data(), in * out, b.data(), out));
  }
  return h;
}

std::vector<std::uint64_t> parameter_bits(int h, const Shape &shape) {
  std::vector<std::uint64_t> all;
  for (std::size_t k = 0; k < shape.activations.size(); ++k) {
    const int in = shape.widths[k], out = shape.widths[k + 1];
    std::vector<double> w(static_cast<std::size_t>(in) * out + 1), b(out + 1);
    EXPECT_TRUE(NN_GetWeights(h, static_cast<int>(k), w.data(), in * out, b.data(), out));
    for (int i = 0; i < in * out; ++i) all.push_back(bits(w[i]));
    for (int i = 0; i < out; ++i) all.push_back(bits(b[i]));
  }
  return all;
}

std::vector<std::uint64_t> output_bits(int h) {
  const int n_in = NN_InputSize(h), n_out = NN_OutputSize(h);
  std::vector<double> x(n_in + 1), y(n_out + 1);
  std::vector<std::uint64_t> all;
  for (int s = 0; s < 5; ++s) {
    for (int j = 0; j < n_in; ++j) x[j] = (((s * 7 + j * 3) % 11) - 5) / 4.0;
    EXPECT_TRUE(NN_Forward(h, x.data(), n_in, y.data(), n_out));
    for (int j = 0; j < n_out; ++j) all.push_back(bits(y[j]));
  }
  return all;
}

// The handle the next NN_Create gives, without keeping a network.
int next_handle() {
  const int h = NN_Create();
  NN_Free(h);
  return h + 1;
}

class ModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvelo_model_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char *name) const { return (dir_ / name).string(); }

  static Bytes read(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Bytes saved(int h, const Shape &shape) {
    char error[512];
    const std::string file = path("saved.tarvelo");
    EXPECT_EQ(tarvelo_model_save(h, static_cast<int>(shape.activations.size()), shape.widths.data(),
                                 shape.activations.data(), file.c_str(), error, sizeof error),
              1)
        << error;
    return read(file);
  }

  // Loads `bytes`, expecting a refusal whose message holds `expected`, and
  // no network created on the way.
  static void expect_refused(const Bytes &bytes, const char *expected, unsigned options = 0) {
    char error[512] = "untouched";
    const int before = next_handle();
    EXPECT_EQ(tarvelo_model_load_bytes(bytes.data(), bytes.size(), options, error, sizeof error), 0);
    EXPECT_NE(std::strstr(error, expected), nullptr) << "message: " << error << "\nexpected: " << expected;
    EXPECT_EQ(next_handle(), before + 1) << "a refused file created a network";
  }

  std::filesystem::path dir_;
};

const Shape kEveryActivation{{3, 5, 4, 4, 3, 2}, {0, 1, 2, 3, 4}};

// The 2-1 Tanh network from seed 1 (docs/model-file.md shows its bytes).
// Sixteen bytes a line, as docs/model-file.md lays them out.
// clang-format off
const Bytes kDocumentedExample = {
    0x54, 0x41, 0x52, 0x56, 0x45, 0x4c, 0x4f, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x5b, 0x8d, 0x07, 0x64,
    0x1f, 0x92, 0xe6, 0xbf, 0x04, 0x70, 0xd0, 0x2f, 0x35, 0x05, 0xb7, 0x3f, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0x92, 0xf9, 0xbd};
// clang-format on

// Rewrites the checksum after a deliberate change, so that the check
// behind it is the one that must refuse.
Bytes with_checksum(Bytes bytes) {
  const std::uint32_t crc = tarvelo_model_crc32(bytes.data(), bytes.size() - 4);
  for (int k = 0; k < 4; ++k) bytes[bytes.size() - 4 + k] = static_cast<unsigned char>(crc >> (8 * k));
  return bytes;
}

void put_u32(Bytes &bytes, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) bytes.at(at + k) = static_cast<unsigned char>(v >> (8 * k));
}

TEST(SeededWeights, StateOneIsTheLibrarysFirstNetworkOnAFreshThread) {
  const Shape shape{{4, 6, 3}, {1, 2}};
  std::vector<std::uint64_t> library, drawn;
  std::thread([&] {
    const int h = NN_Create();
    NN_AddDense(h, 4, 6, 1);
    NN_AddDense(h, 6, 3, 2);
    library = parameter_bits(h, shape);
    NN_Free(h);
  }).join();
  const int h = seeded_network(shape, 1);
  drawn = parameter_bits(h, shape);
  NN_Free(h);
  EXPECT_EQ(drawn, library);
}

TEST(SeededWeights, KnownValuesAndStateCarriesOn) {
  std::uint32_t state = 1;
  double w[2];
  tarvelo_draw_weights(&state, 1, 1, 3, w);
  EXPECT_EQ(w[0], -0.9974974822229682);
  tarvelo_draw_weights(&state, 1, 1, 3, w);
  EXPECT_EQ(w[0], (18467 / 32767.0) * 2 - 1);  // the generator's second output
  state = 1;
  tarvelo_draw_weights(&state, 2, 1, 2, w);
  EXPECT_EQ(w[0], -0.7053372338963685);
  EXPECT_EQ(w[1], 0.0899232141240987);
  // Relu's gain: scale sqrt(2/8) = 0.5, so every weight lies in [-0.5, 0.5].
  std::vector<double> relu(8 * 100);
  tarvelo_draw_weights(&state, 8, 100, 1, relu.data());
  for (double v : relu) ASSERT_LE(std::abs(v), 0.5);
}

TEST(SeededWeights, SameSeedSameBitsOtherSeedOtherBits) {
  const Shape shape{{3, 7, 2}, {0, 3}};
  const int a = seeded_network(shape, 20261216), b = seeded_network(shape, 20261216), c = seeded_network(shape, 7);
  EXPECT_EQ(parameter_bits(a, shape), parameter_bits(b, shape));
  EXPECT_NE(parameter_bits(a, shape), parameter_bits(c, shape));
  for (int h : {a, b, c}) NN_Free(h);
}

TEST(Checksum, TestVector) {
  EXPECT_EQ(tarvelo_model_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(tarvelo_model_crc32("", 0), 0u);
}

TEST_F(ModelFile, WritesTheDocumentedBytes) {
  const Shape shape{{2, 1}, {2}};
  const int h = seeded_network(shape, 1);
  EXPECT_EQ(saved(h, shape), kDocumentedExample);
  NN_Free(h);
}

TEST_F(ModelFile, RoundTripKeepsEveryBitOfEveryActivation) {
  const int h = seeded_network(kEveryActivation, 99);
  // Some training, so that biases and weights hold arbitrary bits.
  std::vector<double> X(3 * 8), T(2 * 8);
  for (std::size_t i = 0; i < X.size(); ++i) X[i] = static_cast<double>(i % 5) / 3.0 - 0.7;
  for (std::size_t i = 0; i < T.size(); ++i) T[i] = static_cast<double>(i % 3) / 4.0;
  ASSERT_TRUE(NN_TrainBatch(h, X.data(), 8, 3, T.data(), 2, 0.1, nullptr));
  const Bytes first = saved(h, kEveryActivation);

  char error[512];
  const int loaded = tarvelo_model_load(path("saved.tarvelo").c_str(), error, sizeof error);
  ASSERT_NE(loaded, 0) << error;
  EXPECT_STREQ(error, "");
  EXPECT_EQ(parameter_bits(loaded, kEveryActivation), parameter_bits(h, kEveryActivation));
  EXPECT_EQ(output_bits(loaded), output_bits(h));
  // The same network gives the same bytes again.
  EXPECT_EQ(saved(loaded, kEveryActivation), first);

  int widths[6] = {0}, activations[5] = {0};
  EXPECT_EQ(tarvelo_model_layers(path("saved.tarvelo").c_str(), 0, nullptr, nullptr, error, sizeof error), 5);
  EXPECT_EQ(tarvelo_model_layers(path("saved.tarvelo").c_str(), 5, widths, activations, error, sizeof error), 5);
  EXPECT_EQ(std::vector<int>(widths, widths + 6), kEveryActivation.widths);
  EXPECT_EQ(std::vector<int>(activations, activations + 5), kEveryActivation.activations);
  NN_Free(h);
  NN_Free(loaded);
}

TEST_F(ModelFile, EdgeShapesRoundTrip) {
  // No layers; zero-width layers (no weights at all); a NaN weight when allowed.
  char error[512];
  for (const Shape &shape : {Shape{{}, {}}, Shape{{0, 3, 0}, {0, 1}}, Shape{{2, 2}, {7}}}) {
    const int h = shape.activations.empty() ? NN_Create() : seeded_network(shape, 5);
    const Bytes bytes = saved(h, shape);
    const int loaded = tarvelo_model_load_bytes(bytes.data(), bytes.size(), 0, error, sizeof error);
    ASSERT_NE(loaded, 0) << error;
    EXPECT_EQ(NN_InputSize(loaded), NN_InputSize(h));
    EXPECT_EQ(NN_OutputSize(loaded), NN_OutputSize(h));
    NN_Free(h);
    NN_Free(loaded);
  }
  // Code 7 is Linear in the library, and is written as 3.
  EXPECT_EQ(read(path("saved.tarvelo"))[24], 3);

  const Shape shape{{1, 1}, {3}};
  const int h = seeded_network(shape, 1);
  const double w = std::numeric_limits<double>::quiet_NaN(), b = -0.0;
  ASSERT_TRUE(NN_SetWeights(h, 0, &w, 1, &b, 1));
  const Bytes bytes = saved(h, shape);
  expect_refused(bytes, "non-finite weight at byte 28: layer 0, weight 0");
  const int loaded =
      tarvelo_model_load_bytes(bytes.data(), bytes.size(), TARVELO_MODEL_ALLOW_NON_FINITE, error, sizeof error);
  ASSERT_NE(loaded, 0) << error;
  EXPECT_EQ(parameter_bits(loaded, shape), parameter_bits(h, shape));  // NaN payload and -0.0 kept
  NN_Free(h);
  NN_Free(loaded);
}

TEST_F(ModelFile, RefusesEveryCut) {
  for (std::size_t length = 0; length < kDocumentedExample.size(); ++length) {
    SCOPED_TRACE(length);
    expect_refused(Bytes(kDocumentedExample.begin(), kDocumentedExample.begin() + length), "truncated at byte");
  }
}

TEST_F(ModelFile, RefusesEverySingleByteChange) {
  for (std::size_t at = 0; at < kDocumentedExample.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      if (value == kDocumentedExample[at]) continue;
      Bytes changed = kDocumentedExample;
      changed[at] = static_cast<unsigned char>(value);
      char error[512] = "";
      const int h = tarvelo_model_load_bytes(changed.data(), changed.size(), 0, error, sizeof error);
      ASSERT_EQ(h, 0) << "byte " << at << " set to " << value << " was accepted";
      ASSERT_NE(error[0], '\0');
    }
  }
}

TEST_F(ModelFile, RefusesWithAMessageThatSaysWhatAndWhere) {
  struct Case {
    const char *what;
    Bytes bytes;
    const char *expected;
  };
  auto changed = [](std::size_t at, std::uint32_t value) {
    Bytes b = kDocumentedExample;
    put_u32(b, at, value);
    return with_checksum(b);
  };
  Bytes overlong = kDocumentedExample;
  overlong.push_back(0);
  // clang-format off
  Bytes two_layers = {0x54, 0x41, 0x52, 0x56, 0x45, 0x4c, 0x4f, 0x00, 1, 0, 0, 0, 2, 0, 0, 0,
                      1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0};
  // clang-format on
  two_layers.resize(two_layers.size() + 8 * (2 + 3) + 4, 0);
  Bytes wide_product = kDocumentedExample;
  put_u32(wide_product, 16, 65536);
  put_u32(wide_product, 20, 32768);
  Bytes huge_count = kDocumentedExample;
  put_u32(huge_count, 12, 0xFFFFFFFFu);
  const Case cases[] = {
      {"magic", Bytes(20, 'x'), "not a Tarvelo model file"},
      {"version", changed(8, 2), "unknown format version at byte 8: version 2"},
      {"huge layer count", with_checksum(huge_count), "truncated at byte 16: the table of 4294967295 layers"},
      {"inputs 2^31", changed(16, 0x80000000u), "layer too large at byte 16"},
      {"outputs 2^32-1", changed(20, 0xFFFFFFFFu), "layer too large at byte 16"},
      {"product 2^31", with_checksum(wide_product), "layer too large at byte 16"},
      {"2^31-1 inputs, not in the file", changed(16, 0x7FFFFFFFu), "truncated at byte 28: layer 0's parameters need"},
      {"trailing byte", overlong, "overlong at byte 56: 1 bytes follow the checksum"},
      {"checksum",
       [] {
         Bytes b = kDocumentedExample;
         b[40] ^= 1;
         return b;
       }(),
       "bad checksum at byte 52"},
      {"activation", changed(24, 5), "unknown activation at byte 24: layer 0 has code 5; the library defines 0 to 4"},
      {"chain", with_checksum(two_layers),
       "layer does not fit at byte 28: layer 1 takes 2 inputs, but layer 0 gives 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.bytes, c.expected);
  }
}

TEST_F(ModelFile, FileErrorsAndRefusedSaves) {
  char error[512];
  const std::string missing = path("missing.tarvelo");
  EXPECT_EQ(tarvelo_model_load(missing.c_str(), error, sizeof error), 0);
  EXPECT_NE(std::strstr(error, "cannot open it for reading"), nullptr) << error;
  EXPECT_EQ(tarvelo_model_layers(missing.c_str(), 0, nullptr, nullptr, error, sizeof error), -1);
  EXPECT_EQ(tarvelo_model_load(nullptr, error, sizeof error), 0);
  // A message cut to a tiny buffer stays a terminated string; no buffer at all is fine.
  char tiny[5];
  EXPECT_EQ(tarvelo_model_load(missing.c_str(), tiny, sizeof tiny), 0);
  EXPECT_EQ(std::strlen(tiny), 4u);
  EXPECT_EQ(tarvelo_model_load(missing.c_str(), nullptr, 0), 0);

  const Shape shape{{3, 4, 2}, {2, 0}};
  const int h = seeded_network(shape, 3);
  const std::string file = path("refused.tarvelo");
  struct Save {
    const char *what;
    int handle, layers;
    std::vector<int> widths, activations;
    const char *path, *expected;
  } saves[] = {
      {"freed handle", h + 1000, 2, {3, 4, 2}, {2, 0}, file.c_str(), "is not live"},
      {"wrong output width", h, 2, {3, 4, 3}, {2, 0}, file.c_str(), "widths differ"},
      {"wrong hidden width", h, 2, {3, 5, 2}, {2, 0}, file.c_str(), "has no layer 0 of 3 inputs and 5 outputs"},
      {"negative width", h, 2, {3, -4, 2}, {2, 0}, file.c_str(), "widths[1] is negative"},
      {"no arrays", h, 2, {}, {}, file.c_str(), "no widths or activations"},
      {"unwritable", h, 2, {3, 4, 2}, {2, 0}, "/nonexistent-dir/x/model.tarvelo", "cannot open it for writing"},
  };
  for (const Save &s : saves) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(tarvelo_model_save(s.handle, s.layers, s.widths.empty() ? nullptr : s.widths.data(),
                                 s.activations.empty() ? nullptr : s.activations.data(), s.path, error, sizeof error),
              0);
    EXPECT_NE(std::strstr(error, s.expected), nullptr) << error;
    EXPECT_FALSE(std::filesystem::exists(file)) << "a refused save left a file";
  }
  NN_Free(h);
}

}  // namespace
