// tarvelo_model.h in a host linked against the library: seeded weights,
// saving and loading, and the outcome of every file of the corpus that every
// reader is held to (contract/model_files/expected.tsv, TARVELO_MODEL_CORPUS).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/doubles.h"
#include "tarvelo_model.h"

namespace {

using Bytes = std::vector<unsigned char>;

using test_support::bits;

// Corpus paths below are built from this folder. A table row named "." uses the folder itself as
// the path to open.
const std::string kCorpus = TARVELO_MODEL_CORPUS;

// Opened in binary mode so that no platform translates line ends inside a model. A file that
// cannot be opened gives an empty vector and no failure here, so a caller that depends on the
// content checks its size.
Bytes read_bytes(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 2-1 Tanh network from seed 1, whose bytes docs/model-file.md shows.
const Bytes &documented_example() {
  // Read on the first call and then shared, so the tests that go through every byte do not read
  // the file again.
  static const Bytes bytes = read_bytes(kCorpus + "/documented_example.tarvelo");
  return bytes;
}

// `widths` has one entry more than `activations`: layer k goes from widths[k] to widths[k + 1]. So
// {3, 4, 2} with {2, 0} is a layer of 3 inputs and 4 outputs, then one of 4 inputs and 2 outputs.
// A network without layers has both empty.
struct Shape {
  std::vector<int> widths, activations;
};

// A network of `shape` seeded from `seed`, as a host builds it.
int seeded_network(const Shape &shape, std::uint32_t seed) {
  // Builds the network layer by layer and gives its handle, which the caller frees. The parameter
  // `seed` is itself the generator state and moves on with each draw, so a layer's weights depend
  // on the layers before it. Biases are zero.
  const int h = NN_Create();
  for (std::size_t k = 0; k < shape.activations.size(); ++k) {
    const int in = shape.widths[k], out = shape.widths[k + 1];
    // The extra element keeps data() from being null when a width is 0, as in the tests of empty
    // layers. The lengths passed to the library leave it out.
    std::vector<double> w(static_cast<std::size_t>(in) * out + 1), b(out + 1, 0.0);
    tarvelo_draw_weights(&seed, in, out, shape.activations[k], w.data());
    EXPECT_TRUE(NN_AddDense(h, in, out, shape.activations[k]));
    // Replaces whatever weights NN_AddDense gave the layer, so the result depends only on `shape`
    // and `seed`.
    EXPECT_TRUE(NN_SetWeights(h, static_cast<int>(k), w.data(), in * out, b.data(), out));
  }
  return h;
}

// Compares as bits rather than as doubles: a NaN then equals itself, and -0.0 differs from 0.0.
// For each layer the weights come first, then the biases.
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
    // Inputs are quarters from -1.25 to 1.25, exact in binary. For s = 1 and j = 2, (7 + 6) % 11
    // is 2, which gives (2 - 5) / 4 = -0.75.
    for (int j = 0; j < n_in; ++j) x[j] = (((s * 7 + j * 3) % 11) - 5) / 4.0;
    EXPECT_TRUE(NN_Forward(h, x.data(), n_in, y.data(), n_out));
    for (int j = 0; j < n_out; ++j) all.push_back(bits(y[j]));
  }
  return all;
}

// The handle the next NN_Create gives, without keeping a network.
int next_handle() {
  // Relies on handles being given out one after another, and uses one up itself. If NN_Create
  // gives 5, this returns 6 and the next call returns 7. A network created in between, even one
  // freed again, makes that 8. This is why the tests expect `before + 1`.
  const int h = NN_Create();
  NN_Free(h);
  return h + 1;
}

// Gives each test an empty folder of its own and removes it afterwards. The folder starts empty,
// so a test can compare its whole content and notice a temporary file left by a save.
class ModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this process's own: other builds may run these tests at
    // the same time, and the save tests count what is in it.
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvelo_model_test_" + std::to_string(process) + "_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that ended early may have left a folder under the same process number and test name;
    // its files would upset the counts. Removing a folder that does not exist is no error.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char *name) const { return (dir_ / name).string(); }

  static Bytes read(const std::string &file) { return read_bytes(file); }

  // Every name in the test's folder.
  std::vector<std::string> folder() const {
    // The order of a directory_iterator is unspecified, so a test that expects more than one name
    // sorts the result first. Subfolders are listed by name but not entered.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Saves to the same name each time, so a second call replaces the first file. Tests also rely on
  // the file staying there, and read saved.tarvelo again by its path after this returns.
  Bytes saved(int h, const Shape &shape) {
    char error[512];
    const std::string file = path("saved.tarvelo");
    EXPECT_EQ(tarvelo_model_save(h, static_cast<int>(shape.activations.size()), shape.widths.data(),
                                 shape.activations.data(), file.c_str(), error, sizeof error),
              1)
        << error;
    return read(file);
  }

  std::filesystem::path dir_;
};

// Five layers, one for each activation code from 0 to 4. The 3 inputs and 2 outputs fix the row
// widths of the training data in the round trip test.
const Shape kEveryActivation{{3, 5, 4, 4, 3, 2}, {0, 1, 2, 3, 4}};

TEST(SeededWeights, StateOneIsTheLibrarysFirstNetworkOnAFreshThread) {
  const Shape shape{{4, 6, 3}, {1, 2}};
  std::vector<std::uint64_t> library, drawn;
  // The library's weight generator belongs to the thread, and earlier tests may have drawn from
  // the one of this thread. A new thread starts it afresh. The join comes before `library` is
  // read.
  std::thread([&] {
    const int h = NN_Create();
    NN_AddDense(h, 4, 6, 1);
    NN_AddDense(h, 6, 3, 2);
    library = parameter_bits(h, shape);
    NN_Free(h);
  }).join();
  // The shape must repeat the layers added above in the same order, or the draws would go to other
  // weights. The comparison covers biases too, so it also holds the library's initial biases to
  // +0.0.
  const int h = seeded_network(shape, 1);
  drawn = parameter_bits(h, shape);
  NN_Free(h);
  EXPECT_EQ(drawn, library);
}

TEST(SeededWeights, KnownValuesAndStateCarriesOn) {
  // The state is the only memory between calls. With one input the weight is the plain draw scaled
  // to [-1, 1]: 41 / 32767.0 * 2 - 1 = -0.99749748.
  std::uint32_t state = 1;
  double w[2];
  tarvelo_draw_weights(&state, 1, 1, 3, w);
  EXPECT_EQ(w[0], -0.9974974822229682);
  tarvelo_draw_weights(&state, 1, 1, 3, w);
  EXPECT_EQ(w[0], (18467 / 32767.0) * 2 - 1);  // the generator's second output
  // Going back to state 1 repeats the two draws above. With two inputs this activation scales them
  // by sqrt(1/2): -0.99749748 becomes -0.70533723, and 0.12717 becomes 0.08992.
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
  // All three networks exist at the same time, so the equal bits of the first two come from the
  // seed and not from a shared handle.
  const int a = seeded_network(shape, 20261216), b = seeded_network(shape, 20261216), c = seeded_network(shape, 7);
  EXPECT_EQ(parameter_bits(a, shape), parameter_bits(b, shape));
  EXPECT_NE(parameter_bits(a, shape), parameter_bits(c, shape));
  for (int h : {a, b, c}) NN_Free(h);
}

TEST(Checksum, TestVector) {
  // This is the well-known check value of CRC-32 for these nine digits. A different polynomial,
  // bit order or final inversion would give another number.
  EXPECT_EQ(tarvelo_model_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(tarvelo_model_crc32("", 0), 0u);
}

TEST_F(ModelFile, WritesTheDocumentedBytes) {
  const Shape shape{{2, 1}, {2}};
  const int h = seeded_network(shape, 1);
  // 56 bytes are 20 for the head and checksum, 12 for the one layer's entry, and 8 each for 2
  // weights and 1 bias. The check also catches a corpus file that could not be read, which would
  // be empty.
  ASSERT_EQ(documented_example().size(), 56u);
  EXPECT_EQ(saved(h, shape), documented_example());
  NN_Free(h);
}

TEST_F(ModelFile, RoundTripKeepsEveryBitOfEveryActivation) {
  const int h = seeded_network(kEveryActivation, 99);
  // Some training, so that biases and weights hold arbitrary bits.
  std::vector<double> X(3 * 8), T(2 * 8);
  // Eight rows of 3 inputs from -0.7 to about 0.63, and below them 8 rows of 2 targets from 0 to
  // 0.5. Thirds have no exact binary form, which helps fill the low bits of the trained weights.
  for (std::size_t i = 0; i < X.size(); ++i) X[i] = static_cast<double>(i % 5) / 3.0 - 0.7;
  for (std::size_t i = 0; i < T.size(); ++i) T[i] = static_cast<double>(i % 3) / 4.0;
  // A null pointer for the error is accepted: the call trains and reports no value. Without this
  // training the biases would all still be zero, and a bias lost in the file would go unnoticed.
  ASSERT_TRUE(NN_TrainBatch(h, X.data(), 8, 3, T.data(), 2, 0.1, nullptr));
  const Bytes first = saved(h, kEveryActivation);

  char error[512];
  // The file at this path is the one saved() has just written.
  const int loaded = tarvelo_model_load(path("saved.tarvelo").c_str(), error, sizeof error);
  ASSERT_NE(loaded, 0) << error;
  EXPECT_STREQ(error, "");
  EXPECT_EQ(parameter_bits(loaded, kEveryActivation), parameter_bits(h, kEveryActivation));
  EXPECT_EQ(output_bits(loaded), output_bits(h));
  // The same network gives the same bytes again.
  EXPECT_EQ(saved(loaded, kEveryActivation), first);

  // The widths need one entry more than the layers, hence 6 and 5.
  int widths[6] = {0}, activations[5] = {0};
  // With room for 0 layers and no arrays, the call only counts. A caller asks first, sizes its
  // arrays, and calls again with that count, as the next line does.
  EXPECT_EQ(tarvelo_model_layers(path("saved.tarvelo").c_str(), 0, nullptr, nullptr, error, sizeof error), 5);
  EXPECT_EQ(tarvelo_model_layers(path("saved.tarvelo").c_str(), 5, widths, activations, error, sizeof error), 5);
  EXPECT_EQ(std::vector<int>(widths, widths + 6), kEveryActivation.widths);
  EXPECT_EQ(std::vector<int>(activations, activations + 5), kEveryActivation.activations);
  NN_Free(h);
  NN_Free(loaded);
}

TEST_F(ModelFile, EdgeShapesRoundTrip) {
  // No layers; one input and one output; a NaN weight when allowed.
  char error[512];
  for (const Shape &shape : {Shape{{}, {}}, Shape{{1, 1, 1}, {0, 1}}, Shape{{2, 2}, {7}}}) {
    // Activation 7 must stay in the last shape of this loop, because the check after the loop
    // reads the file the last save left.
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
  // A comparison of doubles would fail for the NaN and miss the sign of -0.0, so parameter_bits
  // does the comparing. The save takes the NaN as it is; only the load needs the option that
  // allows it.
  const double w = std::numeric_limits<double>::quiet_NaN(), b = -0.0;
  ASSERT_TRUE(NN_SetWeights(h, 0, &w, 1, &b, 1));
  const Bytes bytes = saved(h, shape);
  const int loaded =
      tarvelo_model_load_bytes(bytes.data(), bytes.size(), TARVELO_MODEL_ALLOW_NON_FINITE, error, sizeof error);
  ASSERT_NE(loaded, 0) << error;
  EXPECT_EQ(parameter_bits(loaded, shape), parameter_bits(h, shape));  // NaN payload and -0.0 kept
  NN_Free(h);
  NN_Free(loaded);
}

TEST_F(ModelFile, RefusesEveryCut) {
  const Bytes &example = documented_example();
  // Goes from no bytes at all to one byte short of the whole, 0 to 55.
  for (std::size_t length = 0; length < example.size(); ++length) {
    SCOPED_TRACE(length);
    char error[512] = "untouched";
    const int before = next_handle();
    EXPECT_EQ(tarvelo_model_load_bytes(example.data(), length, 0, error, sizeof error), 0);
    // rfind with position 0 tests how the text starts. Bytes read from memory have no path, so the
    // message calls them "model". Each cut must be reported as truncation, although its checksum
    // cannot match either.
    EXPECT_EQ(std::string(error).rfind("model: truncated at byte ", 0), 0u) << error;
    EXPECT_EQ(next_handle(), before + 1) << "a refused file created a network";
  }
}

TEST_F(ModelFile, RefusesEverySingleByteChange) {
  const Bytes &example = documented_example();
  ASSERT_FALSE(example.empty());
  for (std::size_t at = 0; at < example.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      // Leaves out the value the byte already has, so 255 changed files are tried for each byte.
      if (value == example[at]) continue;
      Bytes changed = example;
      changed[at] = static_cast<unsigned char>(value);
      char error[512] = "";
      const int h = tarvelo_model_load_bytes(changed.data(), changed.size(), 0, error, sizeof error);
      // A changed byte in a weight or bias can leave a well-formed file, and there the checksum
      // has to catch it. CRC-32 detects any error confined to 32 adjacent bits, so no single byte
      // can slip through.
      ASSERT_EQ(h, 0) << "byte " << at << " set to " << value << " was accepted";
      ASSERT_NE(error[0], '\0');
    }
  }
}

TEST_F(ModelFile, FileErrorsAndRefusedSaves) {
  char error[512];
  const std::string missing = path("missing.tarvelo");
  EXPECT_EQ(tarvelo_model_load(missing.c_str(), error, sizeof error), 0);
  EXPECT_NE(std::strstr(error, "cannot open it for reading"), nullptr) << error;
  // The shape reader refuses with -1, because 0 is a valid answer: a file without layers.
  EXPECT_EQ(tarvelo_model_layers(missing.c_str(), 0, nullptr, nullptr, error, sizeof error), -1);
  EXPECT_EQ(tarvelo_model_load(nullptr, error, sizeof error), 0);
  // A message cut to a tiny buffer stays a terminated string; no buffer at all is fine.
  char tiny[5];
  EXPECT_EQ(tarvelo_model_load(missing.c_str(), tiny, sizeof tiny), 0);
  // Five bytes hold four characters of the message and the terminating zero.
  EXPECT_EQ(std::strlen(tiny), 4u);
  EXPECT_EQ(tarvelo_model_load(missing.c_str(), nullptr, 0), 0);

  const Shape shape{{3, 4, 2}, {2, 0}};
  const int h = seeded_network(shape, 3);
  const std::string file = path("refused.tarvelo");
  // Each row breaks one thing about a save. Empty vectors stand for null arrays and are turned
  // into null pointers in the call. The paths point into `file`, which therefore has to stay
  // unchanged while the table is in use.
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
      {"no such folder",
       h,
       2,
       {3, 4, 2},
       {2, 0},
       "/nonexistent-dir/x/model.tarvelo",
       "cannot create a file in its folder"},
  };
  for (const Save &s : saves) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(tarvelo_model_save(s.handle, s.layers, s.widths.empty() ? nullptr : s.widths.data(),
                                 s.activations.empty() ? nullptr : s.activations.data(), s.path, error, sizeof error),
              0);
    // Only a part of the message is compared, enough to show that the save was refused for the
    // reason the row is about.
    EXPECT_NE(std::strstr(error, s.expected), nullptr) << error;
    EXPECT_FALSE(std::filesystem::exists(file)) << "a refused save left a file";
  }
  NN_Free(h);
}

// The library builds a layer of 0 inputs or 0 outputs; a model file holds
// none, so the save refuses it and writes nothing.
TEST_F(ModelFile, RefusesToSaveAnEmptyLayer) {
  const struct {
    Shape shape;
    const char *detail;
  } cases[] = {
      {{{0, 3}, {1}}, "layer 0 has 0 inputs"},
      {{{2, 0, 3}, {1, 2}}, "layer 0 has 0 outputs"},
      {{{2, 3, 0}, {0, 3}}, "layer 1 has 0 outputs"},
  };
  const std::string file = path("empty.tarvelo");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.detail);
    // A width of 0 leaves no weights to draw, and the network is still built. What is tested is
    // the save, not the library.
    const int h = seeded_network(c.shape, 4);
    char error[512];
    EXPECT_EQ(tarvelo_model_save(h, static_cast<int>(c.shape.activations.size()), c.shape.widths.data(),
                                 c.shape.activations.data(), file.c_str(), error, sizeof error),
              0);
    EXPECT_EQ(error, file + ": " + c.detail + ", at least 1: a model file holds no empty layer");
    // Looks at the whole folder and not just at `file`, so a temporary file under another name
    // would be found as well.
    EXPECT_TRUE(folder().empty()) << "a refused save left a file";
    NN_Free(h);
  }
}

// Text from a file is shown with its control characters escaped, the same
// table in every host.
TEST(Escape, ControlCharactersAreShownEscaped) {
  const struct {
    // std::string carries its length, which one row needs: its text holds a zero byte that must
    // appear as \x00 instead of ending the text.
    std::string text, shown;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\\", "\\\\"},
      {"\xc2\x85", "\\x85"},     // U+0085, a C1 control
      {"\xc3\xa9", "\xc3\xa9"},  // é as it is
      {"\t\r", "\\t\\r"},
      {"\x7f", "\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xc2\xa0\xe2\x80\xa8\xf0\x9f\x99\x82", "\xc2\xa0\xe2\x80\xa8\xf0\x9f\x99\x82"},  // above U+009F
      {"\xff\xc3", "\\xff\\xc3"},                                                        // bytes that are not UTF-8
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    char buffer[64] = "untouched";
    // The result is the length of the whole shown text without its terminating zero, the same
    // number whether the buffer holds it or not. A caller can size a buffer from it.
    EXPECT_EQ(tarvelo_model_escape(c.text.data(), c.text.size(), buffer, sizeof buffer), c.shown.size());
    EXPECT_EQ(std::string(buffer), c.shown);
  }
  // A short buffer gets whole characters and escapes only.
  const std::string text = "ab\x1b\xc3\xa9";  // shown as ab\x1bé, 8 bytes
  // The shown text takes 2 bytes for "ab", 4 for \x1b and 2 for the last letter. A size of 6
  // leaves room for 5 characters, so the escape is dropped whole. A size of 8 has room for one
  // more byte, but half a letter is not written. Size 9 takes it all, and size 0 leaves the buffer
  // alone.
  const struct {
    std::size_t size;
    const char *shown;
  } cuts[] = {{0, "untouched"}, {1, ""}, {3, "ab"}, {6, "ab"}, {7, "ab\\x1b"}, {8, "ab\\x1b"}, {9, "ab\\x1b\xc3\xa9"}};
  for (const auto &cut : cuts) {
    SCOPED_TRACE(cut.size);
    char buffer[16] = "untouched";
    EXPECT_EQ(tarvelo_model_escape(text.data(), text.size(), buffer, cut.size), 8u);
    EXPECT_STREQ(buffer, cut.shown);
  }
  EXPECT_EQ(tarvelo_model_escape(nullptr, 0, nullptr, 0), 0u);
}

// ---- the corpus every reader is held to -----------------------------------

struct CorpusRow {
  // The fourth and fifth columns depend on the outcome. A valid row gives the layers and the
  // digest of the weights; a refused one gives the problem and its byte offset, or "-" where there
  // is none. `message` is the text after the path and is used for refused rows.
  std::string file, options, outcome, layers_or_problem, digest_or_offset, message;
};

std::vector<CorpusRow> corpus_rows() {
  std::ifstream in(kCorpus + "/expected.tsv", std::ios::binary);
  std::vector<CorpusRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    // getline gives no field for an empty last column, and rows may have fewer columns. Filling up
    // to six with empty strings makes the indexes on the next line valid.
    fields.resize(6);
    rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
  }
  return rows;
}

// "inputs-outputs:activation" for each layer of the file at `path`, as
// tarvelo_model_layers reads them, or "none".
std::string layers_of(const std::string &path, std::vector<int> *widths_out = nullptr) {
  // Gives the shape as text so that it can be compared with the table directly. A refusal becomes
  // "refused: " and the message, and `widths_out` is then left as it was.
  char error[1024];
  const int count = tarvelo_model_layers(path.c_str(), 0, nullptr, nullptr, error, sizeof error);
  if (count < 0) return std::string("refused: ") + error;
  // One entry more than the layers, which also keeps both arrays from being empty when the file
  // has no layers.
  std::vector<int> widths(count + 1), activations(count + 1);
  EXPECT_EQ(tarvelo_model_layers(path.c_str(), count, widths.data(), activations.data(), error, sizeof error), count);
  std::string text;
  for (int k = 0; k < count; ++k) {
    // Widths {3, 4, 2} with activations {2, 0} become "3-4:2 4-2:0".
    text += (k == 0 ? "" : " ") + std::to_string(widths[k]) + "-" + std::to_string(widths[k + 1]) + ":" +
            std::to_string(activations[k]);
  }
  // For a file without layers this hands back a single width, so callers take more than one width
  // as the sign that layers exist.
  if (widths_out != nullptr) *widths_out = widths;
  return count == 0 ? "none" : text;
}

// FNV-1a (64-bit) of every weight's and bias's bits, little-endian, in layer
// order, as NN_GetWeights gives them back: the digest column of expected.tsv.
std::string weights_digest(int h, const std::vector<int> &widths) {
  // Each byte is XORed in first and then multiplied, and the product is meant to wrap at 64 bits.
  // Without layers the starting value comes out unchanged, as cbf29ce484222325.
  std::uint64_t digest = 14695981039346656037ull;
  for (std::size_t k = 0; k + 1 < widths.size(); ++k) {
    const int in = widths[k], out = widths[k + 1];
    // Weights and biases share one array, biases right behind the weights. The spare last element
    // keeps the array from being empty, and the loop below stops before it.
    std::vector<double> values(static_cast<std::size_t>(in) * out + out + 1);
    EXPECT_TRUE(NN_GetWeights(h, static_cast<int>(k), values.data(), in * out, values.data() + in * out, out));
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
      // Takes the lowest byte first through shifts, so the digest is the same whatever the byte
      // order of the machine.
      for (int b = 0; b < 8; ++b) digest = (digest ^ ((bits(values[i]) >> (8 * b)) & 0xFF)) * 1099511628211ull;
    }
  }
  char text[17];
  // Padded to 16 digits, since a digest with leading zeros must still match the text in the table.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

// A model's labels: none without label keys; else exactly label.0 to
// label.{C-1}, C the outputs or 2 for one output, each the value of its key,
// and none past them.
void expect_labels(const TarveloModel *model, int n_out) {
  const bool classifier = tarvelo_model_meta(model, "label.0") != nullptr;
  // One output stands for two classes, so such a model has label.0 and label.1. With more outputs
  // there is one label for each.
  const int classes = !classifier ? 0 : n_out == 1 ? 2 : n_out;
  // Goes three past the last class, to show that indexes beyond the labels are refused. A model
  // without labels is asked for 0, 1 and 2.
  for (int i = 0; i < classes + 3; ++i) {
    SCOPED_TRACE("label " + std::to_string(i));
    char label[256] = "untouched";
    const char *value = tarvelo_model_meta(model, ("label." + std::to_string(i)).c_str());
    // Stops the test here on a mismatch, because the lines below use `value` as a string.
    ASSERT_EQ(value != nullptr, i < classes);
    EXPECT_EQ(tarvelo_model_label(model, i, label, sizeof label), i < classes ? 1 : 0);
    EXPECT_STREQ(label, i < classes ? value : "");
    if (i < classes) {
      // One byte short of its terminating zero: refused, and emptied.
      EXPECT_EQ(tarvelo_model_label(model, i, label, std::strlen(value)), 0);
      EXPECT_EQ(label[0], '\0');
    }
  }
}

// Every row of expected.tsv: the same outcome from the file (its whole
// message naming the path given), from its bytes in memory (naming them
// "model"), and the same shape from tarvelo_model_layers; with the default
// options, the same from tarvelo_model_open and tarvelo_model_open_bytes,
// and a valid model's labels as the rule has them; no refusal leaves a
// network behind.
TEST(ModelCorpus, EveryFileGivesItsExpectedOutcome) {
  const std::vector<CorpusRow> rows = corpus_rows();
  // corpus_rows returns nothing when the table cannot be opened, and the loop would then pass
  // without testing anything.
  ASSERT_GE(rows.size(), 30u) << "cannot read " << kCorpus << "/expected.tsv";
  for (const CorpusRow &row : rows) {
    SCOPED_TRACE(row.file + " " + row.options);
    ASSERT_TRUE(row.options == "default" || row.options == "allow_non_finite");
    const unsigned options = row.options == "default" ? 0u : TARVELO_MODEL_ALLOW_NON_FINITE;
    const std::string path = row.file == "." ? kCorpus : kCorpus + "/" + row.file;
    const Bytes bytes = row.file == "." ? Bytes() : read_bytes(path);
    char error[1024] = "untouched", from_bytes[1024] = "untouched";
    // Taken before the first load, so the check for refused rows further down covers the loads and
    // opens made in between.
    const int before = next_handle();
    const int h = tarvelo_model_load_options(path.c_str(), options, error, sizeof error);
    std::vector<int> widths;
    // The shape reader takes no options, so its answer is judged separately for the files refused
    // over a weight.
    const std::string layers = layers_of(path, &widths);
    if (row.outcome == "valid") {
      ASSERT_NE(h, 0) << error;
      EXPECT_STREQ(error, "");
      EXPECT_EQ(layers, row.layers_or_problem);
      EXPECT_EQ(weights_digest(h, widths), row.digest_or_offset);
      EXPECT_EQ(NN_InputSize(h), widths.size() > 1 ? widths.front() : 0);
      EXPECT_EQ(NN_OutputSize(h), widths.size() > 1 ? widths.back() : 0);
      const int again = tarvelo_model_load_bytes(bytes.data(), bytes.size(), options, from_bytes, sizeof from_bytes);
      ASSERT_NE(again, 0) << from_bytes;
      EXPECT_EQ(weights_digest(again, widths), row.digest_or_offset);
      NN_Free(again);
      NN_Free(h);
      // tarvelo_model_open has no options parameter and behaves like the default, so rows with
      // another option do not apply to it.
      if (row.options == "default") {
        TarveloModel *model = tarvelo_model_open(path.c_str(), error, sizeof error);
        ASSERT_NE(model, nullptr) << error;
        EXPECT_STREQ(error, "");
        // The model owns this network. It is only read here, and tarvelo_model_close frees it.
        EXPECT_EQ(weights_digest(tarvelo_model_network(model), widths), row.digest_or_offset);
        expect_labels(model, NN_OutputSize(tarvelo_model_network(model)));
        tarvelo_model_close(model);
        model = tarvelo_model_open_bytes(bytes.data(), bytes.size(), from_bytes, sizeof from_bytes);
        ASSERT_NE(model, nullptr) << from_bytes;
        tarvelo_model_close(model);
      }
      continue;
    }
    ASSERT_EQ(row.outcome, "refused");
    const std::string &problem = row.layers_or_problem, &offset = row.digest_or_offset;
    // Checks the table against itself before it is used: with problem "truncated" and offset 52
    // the message has to start with "truncated at byte 52: ".
    EXPECT_EQ(row.message.rfind(problem + (offset == "-" ? ": " : " at byte " + offset + ": "), 0), 0u)
        << "the table's message does not start with its problem and offset";
    EXPECT_EQ(h, 0);
    EXPECT_EQ(error, path + ": " + row.message);
    if (row.options == "default") {
      char opened[1024] = "untouched";
      EXPECT_EQ(tarvelo_model_open(path.c_str(), opened, sizeof opened), nullptr);
      EXPECT_EQ(opened, path + ": " + row.message);
      if (row.file != ".") {
        EXPECT_EQ(tarvelo_model_open_bytes(bytes.data(), bytes.size(), opened, sizeof opened), nullptr);
        EXPECT_EQ(opened, "model: " + row.message);
      }
    }
    EXPECT_EQ(next_handle(), before + 1) << "a refused file created a network";
    // The shape reader looks at no weight: a file refused for one has a
    // shape, unless it is refused with non-finite weights allowed too (a
    // transform's values are checked whatever the options).
    if (problem == "non-finite weight") {
      // Looks for the row of the same file with non-finite weights allowed. If that row is refused
      // too, the file has a second problem that the shape reader does report, and its message is
      // the one expected.
      std::string allowed = "valid";
      for (const CorpusRow &other : rows) {
        if (other.file == row.file && other.options == "allow_non_finite" && other.outcome == "refused")
          allowed = "refused: " + path + ": " + other.message;
      }
      if (allowed == "valid") {
        // npos here means that the text does not start with "refused": the shape was read in spite
        // of the weight.
        EXPECT_EQ(layers.rfind("refused", 0), std::string::npos) << layers;
      } else {
        EXPECT_EQ(layers, allowed);
      }
    } else {
      EXPECT_EQ(layers, "refused: " + path + ": " + row.message);
    }
    if (row.file != ".") {
      EXPECT_EQ(tarvelo_model_load_bytes(bytes.data(), bytes.size(), options, from_bytes, sizeof from_bytes), 0);
      EXPECT_EQ(from_bytes, "model: " + row.message);
    }
  }
}

#if !defined(_WIN32)
// A device and a pipe are refused as the directory of the corpus is, and the
// pipe without waiting for a writer.
TEST_F(ModelFile, RefusesDevicesAndPipesBeforeReading) {
  const std::string pipe = path("pipe.tarvelo");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string &file : {std::string("/dev/null"), std::string("/dev/zero"), pipe}) {
    SCOPED_TRACE(file);
    char error[512];
    // Nobody writes to the pipe and /dev/zero never ends, so a reader that opened or read them
    // like a file would hang here instead of failing.
    EXPECT_EQ(tarvelo_model_load(file.c_str(), error, sizeof error), 0);
    EXPECT_EQ(error, file + ": not a regular file: a directory, a device or a pipe holds no model");
    EXPECT_EQ(tarvelo_model_layers(file.c_str(), 0, nullptr, nullptr, error, sizeof error), -1);
    EXPECT_EQ(error, file + ": not a regular file: a directory, a device or a pipe holds no model");
  }
}
#endif

// ---- version 2: sections, and the whole model ------------------------------

void put_u32(Bytes &out, std::uint32_t v) {
  // Shifts write the lowest byte first on any machine: 0x01020304 becomes 04 03 02 01.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

void put_f64(Bytes &out, double v) {
  // Writes the bit pattern, so NaN, infinities and -0.0 reach the file as given. Several refusal
  // tests need exactly that.
  const std::uint64_t b = bits(v);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<unsigned char>(b >> (8 * k)));
}

// Joins two pieces of a payload. The left one is taken by value, so the operands stay as they were
// and calls can be chained in the table of refusals.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A metadata payload: the pair count, then each key and value with its length.
Bytes metadata(const Pairs &pairs) {
  // Checks nothing, so a test can build an empty key, a repeated one or text that is not UTF-8.
  // The size is 4 bytes plus 8 for each pair and its texts: one pair "k" and "v" takes 4 + 8 + 2 =
  // 14.
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(pairs.size()));
  for (const auto &pair : pairs) {
    for (const std::string *text : {&pair.first, &pair.second}) {
      put_u32(out, static_cast<std::uint32_t>(text->size()));
      out.insert(out.end(), text->begin(), text->end());
    }
  }
  return out;
}

// A transform payload: the shifts, then the scales.
Bytes transform(const std::vector<double> &shifts, const std::vector<double> &scales) {
  // A transform of n values takes 16 * n bytes. Nothing ties the lengths to the network here,
  // which lets a test write a transform that does not fit.
  Bytes out;
  for (double v : shifts) put_f64(out, v);
  for (double v : scales) put_f64(out, v);
  return out;
}

// Kind 1 is the input transform, 2 the output transform and 3 the metadata. The length is not
// kept, since unsealed() writes it from the payload.
struct Section {
  std::uint32_t kind;
  Bytes payload;
};

// A version 2 file laid out as docs/model-file.md has it: the network of
// `shape` seeded from `seed` with biases of 0.25 * (i + 1), the sections,
// the checksum.
struct FileV2 {
  Shape shape;
  std::uint32_t seed = 7;
  std::vector<Section> sections;

  // Everything before the section count.
  Bytes network_part() const {
    // Seven letters and a zero byte form the signature, followed by the version, the layer count
    // and 12 bytes for each layer. All layer entries come before the first weight, which is why
    // there are two loops. For a 2-1 network the part ends at 16 + 12 + 24 = 52.
    Bytes out{'T', 'A', 'R', 'V', 'E', 'L', 'O', 0};
    put_u32(out, 2);
    put_u32(out, static_cast<std::uint32_t>(shape.activations.size()));
    for (std::size_t k = 0; k < shape.activations.size(); ++k) {
      put_u32(out, static_cast<std::uint32_t>(shape.widths[k]));
      put_u32(out, static_cast<std::uint32_t>(shape.widths[k + 1]));
      put_u32(out, static_cast<std::uint32_t>(shape.activations[k]));
    }
    // Works on a copy, so each call draws the same weights and the file can be built again with
    // equal bytes.
    std::uint32_t state = seed;
    for (std::size_t k = 0; k < shape.activations.size(); ++k) {
      const int in = shape.widths[k], out_width = shape.widths[k + 1];
      std::vector<double> w(static_cast<std::size_t>(in) * out_width + 1);
      tarvelo_draw_weights(&state, in, out_width, shape.activations[k], w.data());
      for (int i = 0; i < in * out_width; ++i) put_f64(out, w[i]);
      // Biases of 0.25, 0.5 and so on are exact in binary and not zero, so a reader that lost or
      // swapped them would give other bits.
      for (int i = 0; i < out_width; ++i) put_f64(out, 0.25 * (i + 1));
    }
    return out;
  }

  // The file before its checksum.
  Bytes unsealed() const {
    // The section count is written even when it is 0. Sections go out in the order given, with any
    // kind, so that wrong orders and unknown kinds can be written too.
    Bytes out = network_part();
    put_u32(out, static_cast<std::uint32_t>(sections.size()));
    for (const Section &s : sections) {
      put_u32(out, s.kind);
      put_u32(out, static_cast<std::uint32_t>(s.payload.size()));
      out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    return out;
  }

  Bytes bytes() const { return seal(unsealed()); }

  // Appends the checksum of all the bytes before it. It is static so that a test can change bytes
  // by hand and then seal them; a change after sealing would be answered with a bad checksum
  // instead of the problem meant.
  static Bytes seal(Bytes out) {
    put_u32(out, tarvelo_model_crc32(out.data(), out.size()));
    return out;
  }
};

// A 3-input regressor of 2 outputs with both transforms and metadata.
FileV2 regressor() {
  FileV2 file;
  file.shape = Shape{{3, 4, 2}, {2, 3}};
  // The lengths follow the shape: 3 shifts and 3 scales for the inputs, 2 and 2 for the outputs.
  // The values include a negative scale and a third that has to be rounded. The metadata has a key
  // with an empty value and a value outside ASCII.
  file.sections = {
      {1, transform({1.5, -0.25, 100.0}, {2.0, 0.1, -3.0})},
      {2, transform({10.0, -1.0 / 3.0}, {0.5, 7.25})},
      {3, metadata({{"estimator", "TarveloRegressor"}, {"feature.0", "länge"}, {"seed", "7"}, {"extra", ""}})},
  };
  return file;
}

// A classifier: 2 inputs, 3 outputs, labels, an input transform only.
FileV2 classifier() {
  FileV2 file;
  file.shape = Shape{{2, 3}, {0}};
  file.seed = 11;
  // There is no section of kind 2, and the 3 outputs need exactly label.0 to label.2.
  file.sections = {
      {1, transform({0.5, -2.0}, {4.0, 0.75})},
      {3, metadata({{"label.0", "setosa"},
                    {"label.1", "versicolor"},
                    {"label.2", "virginica"},
                    {"estimator", "TarveloClassifier"}})},
  };
  return file;
}

// The five samples the model tools use.
std::vector<double> samples(int n_in) {
  std::vector<double> x;
  for (int s = 0; s < 5; ++s) {
    // Rows lie one after another in a flat array, 5 * n_in values in all, by the same formula as
    // in output_bits.
    for (int j = 0; j < n_in; ++j) x.push_back((((s * 7 + j * 3) % 11) - 5) / 4.0);
  }
  return x;
}

// What a model predicts, computed here step by step: the input transform,
// NN_Forward of network `h`, the output transform with the product rounded
// before the sum.
std::vector<std::uint64_t> expected_predictions(int h, const std::vector<double> &x, const std::vector<double> *input,
                                                const std::vector<double> *output) {
  // `input` and `output` hold the shifts first and the scales behind them, so value j has its
  // scale at n_in + j or n_out + j. A null pointer means no transform. The network must have
  // inputs: with a width of 0 the row loop would not advance through `x`.
  const int n_in = NN_InputSize(h), n_out = NN_OutputSize(h);
  std::vector<std::uint64_t> all;
  std::vector<double> row(n_in + 1), y(n_out + 1);
  for (std::size_t r = 0; r * n_in < x.size(); ++r) {
    for (int j = 0; j < n_in; ++j) {
      // volatile forces the difference to be rounded to a double before the division, even where
      // the machine calculates with more precision.
      volatile double difference = x[r * n_in + j] - (input ? (*input)[j] : 0.0);
      row[j] = input ? difference / (*input)[n_in + j] : x[r * n_in + j];
    }
    EXPECT_TRUE(NN_Forward(h, row.data(), n_in, y.data(), n_out));
    for (int i = 0; i < n_out; ++i) {
      if (output != nullptr) {
        // volatile keeps the compiler from joining the product and the sum into one operation with
        // a single rounding, which could give other bits than the model is held to.
        volatile double product = y[i] * (*output)[n_out + i];
        y[i] = product + (*output)[i];
      }
      all.push_back(bits(y[i]));
    }
  }
  return all;
}

std::vector<std::uint64_t> predictions(const TarveloModel *model, const std::vector<double> &x, int n_in, int n_out) {
  // `n_in` must not be 0, as the row count is found by division. The result has the order of
  // expected_predictions, row by row, so the two can be compared directly.
  const int rows = static_cast<int>(x.size() / n_in);
  std::vector<double> y(static_cast<std::size_t>(rows) * n_out);
  EXPECT_EQ(tarvelo_model_predict(model, x.data(), rows, y.data()), 1);
  std::vector<std::uint64_t> all;
  for (double v : y) all.push_back(bits(v));
  return all;
}

std::vector<double> doubles_of(const Bytes &payload) {
  std::vector<double> out;
  // The reverse of put_f64: starts from the highest of the 8 bytes and shifts it up. Taking the
  // transforms from the file's own payload means the expected values use the same bits the reader
  // gets.
  for (std::size_t at = 0; at + 8 <= payload.size(); at += 8) {
    std::uint64_t b = 0;
    for (int k = 7; k >= 0; --k) b = b << 8 | payload[at + k];
    out.push_back(test_support::from_bits(b));
  }
  return out;
}

TEST_F(ModelFile, AVersion2FileOpensAsAWholeModelAndLoadsAsItsNetwork) {
  const FileV2 file = regressor();
  const Bytes bytes = file.bytes();
  char error[512] = "untouched";
  TarveloModel *model = tarvelo_model_open_bytes(bytes.data(), bytes.size(), error, sizeof error);
  ASSERT_NE(model, nullptr) << error;
  EXPECT_STREQ(error, "");
  // The network part alone, as the network readers give it.
  const int network = tarvelo_model_load_bytes(bytes.data(), bytes.size(), 0, error, sizeof error);
  ASSERT_NE(network, 0) << error;
  // This handle belongs to the model, while `network` is a second network loaded from the same
  // bytes. Only `network` is freed by this test.
  const int h = tarvelo_model_network(model);
  EXPECT_EQ(parameter_bits(h, file.shape), parameter_bits(network, file.shape));
  EXPECT_EQ(NN_InputSize(h), 3);
  EXPECT_EQ(NN_OutputSize(h), 2);

  const std::vector<double> input = doubles_of(file.sections[0].payload), output = doubles_of(file.sections[1].payload);
  // More rows than one block of transformed inputs holds.
  std::vector<double> x = samples(3);
  // Adds 6000 values, which are 2000 rows of 3, to the 5 sample rows. The results must also be
  // right where one block ends and the next begins.
  for (int r = 0; r < 6000; ++r) x.push_back(std::sin(r * 0.37) * 50.0 + r % 7);
  EXPECT_EQ(predictions(model, x, 3, 2), expected_predictions(network, x, &input, &output));
  for (double v : x) ASSERT_TRUE(std::isfinite(v)) << "predict changed its input";

  EXPECT_STREQ(tarvelo_model_meta(model, "estimator"), "TarveloRegressor");
  EXPECT_STREQ(tarvelo_model_meta(model, "feature.0"), "länge");
  EXPECT_STREQ(tarvelo_model_meta(model, "extra"), "");
  // A key must match in full; its beginning alone finds nothing.
  EXPECT_EQ(tarvelo_model_meta(model, "estimato"), nullptr);
  EXPECT_EQ(tarvelo_model_meta(model, "label.0"), nullptr);
  char label[16] = "untouched";
  // Without label keys there is no label for any output, and the buffer is emptied rather than
  // left as it was.
  EXPECT_EQ(tarvelo_model_label(model, 0, label, sizeof label), 0);
  EXPECT_STREQ(label, "");

  // The same from the file, and its shape from the shape reader.
  const std::string saved_path = path("v2.tarvelo");
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the next line opens it.
  std::ofstream(saved_path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  TarveloModel *again = tarvelo_model_open(saved_path.c_str(), error, sizeof error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(predictions(again, x, 3, 2), predictions(model, x, 3, 2));
  int widths[3], activations[2];
  EXPECT_EQ(tarvelo_model_layers(saved_path.c_str(), 2, widths, activations, error, sizeof error), 2);
  EXPECT_EQ(std::vector<int>(widths, widths + 3), file.shape.widths);
  // Saving the network writes version 1: the network part, sealed again.
  Bytes version1 = file.network_part();
  // Byte 8 is the low byte of the version, right after the 8 bytes of the signature. Apart from it
  // and the checksum, a version 1 file has the same bytes as the network part, and the sections
  // are dropped by the save.
  version1[8] = 1;
  EXPECT_EQ(saved(network, file.shape), FileV2::seal(version1));

  // Closing must not create anything, so the handle numbers are noted before the models go. A null
  // model is accepted by close.
  const int before = next_handle();
  tarvelo_model_close(again);
  tarvelo_model_close(model);
  tarvelo_model_close(nullptr);
  EXPECT_EQ(NN_InputSize(h), 0) << "closing the model left its network";
  EXPECT_EQ(next_handle(), before + 1);
  NN_Free(network);
}

TEST_F(ModelFile, TheOutputTransformRoundsTheProductBeforeTheSum) {
  // A 1-1 Linear identity: the network gives its input back. For x = scale =
  // 1 + 2^-30 and shift -1 the product rounds to 1 + 2^-29 and the sum is
  // 2^-29; a fused multiply-add would give 2^-29 + 2^-60.
  const double near_one = 1.0 + std::ldexp(1.0, -30);
  // Written by hand because FileV2 draws its weights, and this test needs a weight of exactly 1
  // and a bias of 0.
  Bytes file{'T', 'A', 'R', 'V', 'E', 'L', 'O', 0};
  for (std::uint32_t v : {2u, 1u, 1u, 1u, 3u}) put_u32(file, v);
  put_f64(file, 1.0);
  put_f64(file, 0.0);
  // One section, of kind 2, with 16 bytes of payload: one shift and one scale.
  put_u32(file, 1);
  put_u32(file, 2);
  put_u32(file, 16);
  const Bytes out = transform({-1.0}, {near_one});
  file.insert(file.end(), out.begin(), out.end());
  file = FileV2::seal(file);
  char error[512];
  TarveloModel *model = tarvelo_model_open_bytes(file.data(), file.size(), error, sizeof error);
  ASSERT_NE(model, nullptr) << error;
  double y = 0;
  // The same number is the input and the scale, so the product is (1 + 2^-30) squared = 1 + 2^-29
  // + 2^-60. The last term does not fit in a double and is lost in the rounding.
  ASSERT_EQ(tarvelo_model_predict(model, &near_one, 1, &y), 1);
  EXPECT_EQ(bits(y), bits(std::ldexp(1.0, -29)));
  // Shows that this input tells the two ways apart on this machine; otherwise the check above
  // would prove nothing.
  EXPECT_NE(bits(y), bits(std::fma(near_one, near_one, -1.0)));
  tarvelo_model_close(model);
}

TEST_F(ModelFile, AClassifierGivesItsLabels) {
  const FileV2 file = classifier();
  const Bytes bytes = file.bytes();
  char error[512];
  TarveloModel *model = tarvelo_model_open_bytes(bytes.data(), bytes.size(), error, sizeof error);
  ASSERT_NE(model, nullptr) << error;
  const int network = tarvelo_model_load_bytes(bytes.data(), bytes.size(), 0, error, sizeof error);
  const std::vector<double> input = doubles_of(file.sections[0].payload), x = samples(2);
  EXPECT_EQ(predictions(model, x, 2, 3), expected_predictions(network, x, &input, nullptr));
  NN_Free(network);

  // `size` is the room reported to the call, not the real size of the buffer. "virginica" has 9
  // letters and needs 10 bytes with its zero: a size of 10 succeeds, and 9 is refused with the
  // buffer emptied.
  struct Label {
    int output;
    std::size_t size;
    int result;
    const char *text;
  } labels[] = {
      {0, 16, 1, "setosa"}, {1, 16, 1, "versicolor"}, {2, 10, 1, "virginica"},  // exactly its size
      {2, 9, 0, ""},        {3, 16, 0, ""},           {-1, 16, 0, ""},
  };
  for (const Label &l : labels) {
    SCOPED_TRACE(l.output);
    char buffer[16] = "untouched";
    EXPECT_EQ(tarvelo_model_label(model, l.output, buffer, l.size), l.result);
    EXPECT_STREQ(buffer, l.text);
  }
  EXPECT_EQ(tarvelo_model_label(model, 0, nullptr, 0), 0);
  EXPECT_STREQ(tarvelo_model_meta(model, "estimator"), "TarveloClassifier");
  EXPECT_EQ(tarvelo_model_meta(model, nullptr), nullptr);

  // Arguments predict refuses, leaving y as it was; rows 0 does nothing.
  double y[3] = {9, 9, 9};
  const double in[2] = {1, 2};
  EXPECT_EQ(tarvelo_model_predict(nullptr, in, 1, y), 0);
  EXPECT_EQ(tarvelo_model_predict(model, in, -1, y), 0);
  EXPECT_EQ(tarvelo_model_predict(model, nullptr, 1, y), 0);
  EXPECT_EQ(tarvelo_model_predict(model, in, 1, nullptr), 0);
  EXPECT_EQ(tarvelo_model_predict(model, nullptr, 0, nullptr), 1);
  EXPECT_EQ(y[0], 9);
  // A network whose widths changed under the model is refused too.
  ASSERT_TRUE(NN_AddDense(tarvelo_model_network(model), 3, 1, 3));
  EXPECT_EQ(tarvelo_model_predict(model, in, 1, y), 0);
  EXPECT_EQ(y[0], 9);
  tarvelo_model_close(model);
  EXPECT_EQ(tarvelo_model_network(nullptr), 0);
  EXPECT_EQ(tarvelo_model_meta(nullptr, "estimator"), nullptr);
}

// A batch with an input that is not finite, or that the input transform
// sends to infinity, is refused whole before any output is written: y keeps
// every value it had, the good rows' too.
TEST(ModelPredict, RefusesABatchTheInputTransformCannotRepresent) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  char error[512];
  // Input scales 5e-324 and 2: 1.0 / 5e-324 overflows, 0.0 / 5e-324 does not.
  TarveloModel *tiny = tarvelo_model_open((kCorpus + "/v2_input_scale_tiny.tarvelo").c_str(), error, sizeof error);
  ASSERT_NE(tiny, nullptr) << error;
  TarveloModel *plain = tarvelo_model_open((kCorpus + "/three_layers.tarvelo").c_str(), error, sizeof error);
  ASSERT_NE(plain, nullptr) << error;
  // Shift -1e308: the difference itself overflows for 1e308.
  FileV2 shifted;
  // 1e308 minus a shift of -1e308 would be 2e308, beyond the largest double of about 1.8e308. For
  // -1e308 the difference is 0.
  shifted.shape = Shape{{2, 1}, {3}};
  shifted.sections = {{1, transform({-1e308, 0}, {1, 1})}};
  const Bytes shifted_bytes = shifted.bytes();
  TarveloModel *wide_shift = tarvelo_model_open_bytes(shifted_bytes.data(), shifted_bytes.size(), error, sizeof error);
  ASSERT_NE(wide_shift, nullptr) << error;

  // Each case gives one row and the result of the whole batch. Dividing 5e-324 by the scale 5e-324
  // gives 1, so even the smallest input is accepted where 1.0 is not.
  const struct {
    const char *what;
    const TarveloModel *model;
    std::vector<double> row;
    int result;
  } cases[] = {
      {"zero over a tiny scale", tiny, {0.0, 1e308}, 1},
      {"one over a tiny scale", tiny, {1.0, 1.0}, 0},
      {"minus one over a tiny scale", tiny, {-1.0, 0.0}, 0},
      {"the smallest subnormal over a tiny scale", tiny, {5e-324, 0.0}, 1},
      {"NaN through a transform", tiny, {0.0, nan}, 0},
      {"an infinity through a transform", tiny, {inf, 0.0}, 0},
      {"NaN without a transform", plain, {nan, 0.0}, 0},
      {"minus infinity without a transform", plain, {0.0, -inf}, 0},
      {"the largest double without a transform", plain, {1.7976931348623157e308, 0.0}, 1},
      {"a difference that overflows", wide_shift, {1e308, 0.0}, 0},
      {"a difference that does not", wide_shift, {-1e308, 0.0}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The row last, after two good rows.
    std::vector<double> x = {0.0, 0.0, 0.0, 0.0};
    // With the doubtful row last, a check made row by row would already have written two outputs
    // before it refused.
    x.insert(x.end(), c.row.begin(), c.row.end());
    // One output for each of the 3 rows. The value -7777 is a mark that shows whether an element
    // was written.
    std::vector<double> y(3, -7777.0);
    EXPECT_EQ(tarvelo_model_predict(c.model, x.data(), 3, y.data()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(y, std::vector<double>(3, -7777.0)) << "a refused batch wrote outputs";
    } else {
      for (double v : y) EXPECT_TRUE(std::isfinite(v) && v != -7777.0) << v;
    }
  }
  tarvelo_model_close(tiny);
  tarvelo_model_close(plain);
  tarvelo_model_close(wide_shift);
}

// Labels (step 8c) on a model of 3 outputs: exactly label.0 to label.2, each
// index in canonical decimal; other keys are no labels at all.
TEST(ModelLabels, ExactlyTheLabelsTheOutputsTake) {
  // An empty detail means the model opens. The long numbers are 2^32 + 1 and 2^64 + 1: read into a
  // 32-bit or 64-bit index they would wrap to 1 and pass for label.1. Keys that only resemble the
  // prefix "label." count as ordinary metadata.
  const struct {
    Pairs pairs;
    std::string detail;  // "" for a model that opens
  } cases[] = {
      {{{"label.2", "c"}, {"label.0", "a"}, {"label.1", "b"}}, ""},
      {{{"label", "x"}, {"labels.0", "y"}, {"Label.0", "z"}, {"label_type", "str"}}, ""},
      {{{"label.2", "c"}, {"label.1", "b"}}, "label.0 is missing"},
      {{{"label.0", "a"}, {"label.1", "b"}, {"label.2", "c"}, {"label.3", "d"}}, "pair 3's key label.3"},
      {{{"label.00", "a"}}, "pair 0's key label.00"},
      {{{"label.+1", "a"}}, "pair 0's key label.+1"},
      {{{"label.-0", "a"}}, "pair 0's key label.-0"},
      {{{"label.", "a"}}, "pair 0's key label."},
      {{{"label. 1", "a"}}, "pair 0's key label. 1"},
      {{{"label.1", "b"}, {"label.4294967297", "a"}}, "pair 1's key label.4294967297"},
      {{{"label.18446744073709551617", "a"}}, "pair 0's key label.18446744073709551617"},
      {{{"label.0", "a"}, {"label.1\n", "b"}}, "pair 1's key label.1\\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pairs.back().first);
    FileV2 file;
    file.shape = Shape{{2, 3}, {0}};
    file.sections = {{3, metadata(c.pairs)}};
    // With 2 inputs, 3 outputs and thus 9 parameters, the network part takes 16 + 12 + 72 = 100
    // bytes.
    const Bytes bytes = file.bytes();
    // The metadata payload follows the 100 bytes of the network part, the
    // section count and the section's head.
    const std::size_t payload = 100 + 4 + 8;
    std::string expected;
    if (c.detail.rfind("pair ", 0) == 0) {
      // Reads the pair's number from the text behind "pair ".
      const std::size_t p = std::stoul(c.detail.substr(5));
      std::size_t at = payload + 4;
      // Each earlier pair takes two lengths of 4 bytes and its two texts. For pair 1 after
      // "label.0" and "a" the pair starts at 112 + 4 + 16 = 132, and its key, which the message
      // points to, at 136 behind the key's length.
      for (std::size_t q = 0; q < p; ++q) at += 8 + c.pairs[q].first.size() + c.pairs[q].second.size();
      expected = "model: bad labels at byte " + std::to_string(at + 4) + ": " + c.detail +
                 " is not a label of this model, whose outputs take 3 labels, label.0 to label.2";
    } else if (!c.detail.empty()) {
      expected = "model: bad labels at byte " + std::to_string(payload) + ": " + c.detail +
                 ": the model's outputs take 3 labels, label.0 to label.2";
    }
    char error[512] = "untouched";
    TarveloModel *model = tarvelo_model_open_bytes(bytes.data(), bytes.size(), error, sizeof error);
    if (expected.empty()) {
      ASSERT_NE(model, nullptr) << error;
      // Also covers the model whose keys are not labels: it has to answer with no label at all.
      expect_labels(model, 3);
      tarvelo_model_close(model);
    } else {
      EXPECT_EQ(model, nullptr);
      EXPECT_EQ(error, expected);
      // The network readers check the whole file, labels included.
      EXPECT_EQ(
          tarvelo_model_load_bytes(bytes.data(), bytes.size(), TARVELO_MODEL_ALLOW_NON_FINITE, error, sizeof error), 0);
      EXPECT_EQ(error, expected);
    }
  }
}

TEST_F(ModelFile, AVersion1FileIsAModelWithoutTransformsOrMetadata) {
  char error[512];
  TarveloModel *model = tarvelo_model_open((kCorpus + "/three_layers.tarvelo").c_str(), error, sizeof error);
  ASSERT_NE(model, nullptr) << error;
  const int network = tarvelo_model_load((kCorpus + "/three_layers.tarvelo").c_str(), error, sizeof error);
  const std::vector<double> x = samples(2);
  // Without transforms the inputs go to the network as they are and its outputs come back
  // unchanged, bit for bit.
  EXPECT_EQ(predictions(model, x, 2, 1), expected_predictions(network, x, nullptr, nullptr));
  EXPECT_EQ(tarvelo_model_meta(model, "estimator"), nullptr);
  char label[8];
  EXPECT_EQ(tarvelo_model_label(model, 0, label, sizeof label), 0);
  tarvelo_model_close(model);
  NN_Free(network);
  // A model without layers opens, and has nothing to predict with.
  model = tarvelo_model_open((kCorpus + "/no_layers.tarvelo").c_str(), error, sizeof error);
  ASSERT_NE(model, nullptr) << error;
  double y = 0;
  // One row for a network without inputs or outputs is refused, so it does not matter that input
  // and output are the same variable.
  EXPECT_EQ(tarvelo_model_predict(model, &y, 1, &y), 0);
  tarvelo_model_close(model);
}

// Every refusal version 2 adds, each in a small file that shows it, and the
// order of the checks where two problems meet.
TEST_F(ModelFile, Version2Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Shape shape{{2, 1}, {2}};  // parameters end, and the section count starts, at byte 52
  // The builders below start from this one. It keeps the network the same in each file, so the
  // offsets in the messages can be worked out from byte 52.
  auto with = [&](std::vector<Section> sections) {
    FileV2 f;
    f.shape = shape;
    f.sections = std::move(sections);
    return f;
  };
  // Writes the given words right after the parameters, section count included, and seals the
  // result. This allows heads that are cut off or that promise more than follows, which FileV2
  // itself does not write.
  auto raw = [&](const std::vector<std::uint32_t> &words) {
    Bytes out = with({}).network_part();
    for (std::uint32_t w : words) put_u32(out, w);
    return FileV2::seal(out);
  };
  // The only section's payload starts at byte 64: 52, then 4 for the section count and 8 for the
  // head. Offsets in the metadata messages count on from there.
  auto meta_bytes = [&](const Bytes &payload) { return with({{3, payload}}).bytes(); };
  auto words = [](std::initializer_list<std::uint32_t> list) {
    Bytes out;
    for (std::uint32_t w : list) put_u32(out, w);
    return out;
  };
  auto text = [](Bytes out, const std::string &s) {
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  const Bytes good_input = transform({0, 0}, {1, 1}), good_output = transform({0}, {1});
  // Left unsealed so that bytes can still be changed. The first weight lies at bytes 28 to 35,
  // highest byte last. 7F F8 at the top sets all exponent bits and the first fraction bit, which
  // makes it a NaN.
  Bytes nan_weight = with({{1, good_input}}).unsealed();
  nan_weight[28] = 0, nan_weight[34] = 0xF8, nan_weight[35] = 0x7F;  // weight [0, 0] NaN

  struct Case {
    const char *what;
    Bytes file;
    // An empty message stands for a bad checksum, where only the start of the text is compared.
    // The offsets can be traced: a second section after an input transform of 32 bytes has its
    // head at 52 + 4 + 8 + 32 = 96. The key repeated by pair 2 lies at 64 + 4 + 13 + 10 + 4 = 95.
    std::string message;
  } cases[] = {
      {"no section count", FileV2::seal(with({}).network_part()),
       "truncated at byte 52: the section count needs 4 bytes, 0 remain before the checksum"},
      {"a cut head", raw({1, 3}), "truncated at byte 56: section 0's head needs 8 bytes, 4 remain before the checksum"},
      {"kind 0", raw({1, 0, 0}), "unknown section at byte 56: section 0 has kind 0, the kinds are 1 to 3"},
      {"kind 4 after 1", with({{1, good_input}, {4, {}}}).bytes(),
       "unknown section at byte 96: section 1 has kind 4, the kinds are 1 to 3"},
      {"kinds 2 then 1", with({{2, good_output}, {1, good_input}}).bytes(),
       "section out of order at byte 80: section 1 has kind 1 after kind 2"},
      {"kind 3 twice", with({{3, metadata({})}, {3, metadata({})}}).bytes(),
       "section out of order at byte 68: section 1 has kind 3 after kind 3"},
      {"a payload beyond the checksum", raw({1, 3, 100, 0}),
       "truncated at byte 60: section 0's payload needs 100 bytes, 4 remain before the checksum"},
      {"sections after a count of 0", raw({0, 3, 0}), "overlong at byte 60: 8 bytes follow the checksum"},
      {"a bad checksum after sections",
       [&] {
         Bytes b = with({{3, metadata({{"k", "v"}})}}).bytes();
         // Flips one bit of the stored checksum itself, so the sections are still well formed and
         // only the checksum is wrong.
         b[b.size() - 1] ^= 1;
         return b;
       }(),
       ""},
      {"an input transform for 1 input", with({{1, transform({0}, {1})}}).bytes(),
       "section does not fit at byte 60: the input transform has 16 bytes, 16 x 2 = 32 expected"},
      {"an output transform for 2 outputs", with({{1, good_input}, {2, good_input}}).bytes(),
       "section does not fit at byte 100: the output transform has 32 bytes, 16 x 1 = 16 expected"},
      {"no pair count", meta_bytes({1, 0, 0}), "bad metadata at byte 64: the pair count needs 4 bytes, 3 remain"},
      {"more pairs than lengths", meta_bytes(text(words({2, 1}), "k") + Bytes{0, 0, 0, 0}),
       "bad metadata at byte 64: the pair count 2 needs more bytes than the section has"},
      {"a value length cut", meta_bytes(text(text(words({2, 3}), "abc") + words({0, 1}), "k") + Bytes{0}),
       "bad metadata at byte 84: pair 1's value length needs 4 bytes, 1 remain"},
      {"a key length cut", meta_bytes(text(words({2, 7}), "abcdefg") + words({0}) + Bytes{1, 0}),
       "bad metadata at byte 83: pair 1's key length needs 4 bytes, 2 remain"},
      {"a key beyond the payload", meta_bytes(words({1, 9, 0})),
       "bad metadata at byte 68: pair 0's key length 9 exceeds the 4 bytes left"},
      {"a value beyond the payload", meta_bytes(text(words({1, 1}), "k") + words({5})),
       "bad metadata at byte 73: pair 0's value length 5 exceeds the 0 bytes left"},
      {"an empty key", meta_bytes(metadata({{"a", "1"}, {"", "2"}})), "bad metadata at byte 78: pair 1's key is empty"},
      {"an overlong key", meta_bytes(metadata({{"\xC0\x80", "v"}})),
       "bad metadata at byte 72: pair 0's key is not UTF-8"},
      {"a surrogate in a key", meta_bytes(metadata({{"k\xED\xA0\x80", "v"}})),
       "bad metadata at byte 72: pair 0's key is not UTF-8"},
      {"a cut character in a value", meta_bytes(metadata({{"k", "\xE2\x82"}})),
       "bad metadata at byte 77: pair 0's value is not UTF-8"},
      {"beyond U+10FFFF in a value", meta_bytes(metadata({{"k", "\xF4\x90\x80\x80"}})),
       "bad metadata at byte 77: pair 0's value is not UTF-8"},
      {"a repeated key", meta_bytes(metadata({{"seed", "1"}, {"b", "2"}, {"seed", "3"}})),
       "bad metadata at byte 95: pair 2 repeats the key seed"},
      {"a repeated key before a bad value", meta_bytes(metadata({{"k", "1"}, {"k", "\xFF"}})),
       "bad metadata at byte 82: pair 1 repeats the key k"},
      {"a bad key before a repeated one", meta_bytes(metadata({{"k", "1"}, {"\xFF", "2"}, {"k", "3"}})),
       "bad metadata at byte 82: pair 1's key is not UTF-8"},
      {"one byte after the pairs", meta_bytes(metadata({{"k", "v"}}) + Bytes{0}),
       "bad metadata at byte 78: 1 byte follows the last pair"},
      {"bytes after no pairs", meta_bytes(words({0, 0})), "bad metadata at byte 68: 4 bytes follow the last pair"},
      {"a NaN input shift", with({{1, transform({0, nan}, {1, 1})}}).bytes(),
       "bad transform at byte 72: input shift 1 is NaN"},
      {"an infinite input scale", with({{1, transform({0, 0}, {-inf, 1})}}).bytes(),
       "bad transform at byte 80: input scale 0 is -infinity"},
      {"an infinite output shift before a zero scale", with({{2, transform({inf}, {0.0})}}).bytes(),
       "bad transform at byte 64: output shift 0 is +infinity"},
      {"a minus zero output scale", with({{2, transform({1}, {-0.0})}}).bytes(),
       "bad transform at byte 72: output scale 0 is 0"},
      {"a bad transform after bad metadata", with({{1, transform({nan, 0}, {1, 1})}, {3, Bytes{0}}}).bytes(),
       "bad metadata at byte 104: the pair count needs 4 bytes, 1 remain"},
      {"a non-finite weight before a bad transform", FileV2::seal([&] {
         Bytes b = nan_weight;
         // The payload starts at 64 and the shift was 0, so setting its two highest bytes to 7F F0
         // gives +infinity. The seal is made after both changes.
         b[64 + 7] = 0x7F, b[64 + 6] = 0xF0;  // input shift 0 +infinity
         return b;
       }()),
       "non-finite weight at byte 28: layer 0's weight [0, 0] is NaN"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char error[512] = "untouched", model_error[512] = "untouched";
    const int before = next_handle();
    EXPECT_EQ(tarvelo_model_load_bytes(c.file.data(), c.file.size(), 0, error, sizeof error), 0);
    if (c.message.empty()) {
      EXPECT_EQ(std::string(error).rfind("model: bad checksum at byte ", 0), 0u) << error;
    } else {
      EXPECT_EQ(error, "model: " + c.message);
    }
    EXPECT_EQ(tarvelo_model_open_bytes(c.file.data(), c.file.size(), model_error, sizeof model_error), nullptr);
    // Both ways in must refuse with the same text, so a host can report either of them the same
    // way.
    EXPECT_STREQ(model_error, error);
    EXPECT_EQ(next_handle(), before + 1) << "a refused file created a network";
    // Values transforms hold are refused whatever the options allow.
    if (c.message.rfind("bad transform", 0) == 0) {
      EXPECT_EQ(
          tarvelo_model_load_bytes(c.file.data(), c.file.size(), TARVELO_MODEL_ALLOW_NON_FINITE, error, sizeof error),
          0);
      EXPECT_EQ(error, "model: " + c.message);
    }
  }
  // With non-finite weights allowed, the transform's infinity is what is left.
  Bytes both = nan_weight;
  // The same infinity as in the table's last case. There the weight is reported first; here the
  // weight is allowed.
  both[64 + 7] = 0x7F, both[64 + 6] = 0xF0;
  both = FileV2::seal(both);
  char error[512];
  EXPECT_EQ(tarvelo_model_load_bytes(both.data(), both.size(), TARVELO_MODEL_ALLOW_NON_FINITE, error, sizeof error), 0);
  EXPECT_STREQ(error, "model: bad transform at byte 64: input shift 0 is +infinity");
}

// A metadata key or value as expected_models.tsv writes it, read back.
std::string unescaped(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // A character without a meaning of its own stands for itself, which covers an escaped
    // backslash and an escaped "=". Reading from left to right uses up both characters, so an
    // escaped backslash followed by n stays a backslash and an n.
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// A transform column: "-" absent (an empty vector and false), "none" of
// width 0, else each value's bits.
bool transform_column(const std::string &column, std::vector<double> *values) {
  values->clear();
  // The return value tells a missing transform from one of width 0; the vector is empty in both
  // cases.
  if (column == "-") return false;
  if (column == "none") return true;
  std::istringstream words(column);
  // Each word is the bit pattern in hexadecimal, so 3ff0000000000000 is 1.0. No decimal conversion
  // can round the value on its way.
  for (std::string word; words >> word;) values->push_back(test_support::from_bits(std::stoull(word, nullptr, 16)));
  return true;
}

// Every row of expected_models.tsv: the whole model as tarvelo_model_open
// reads it -- widths, transforms to the bit, metadata in file order -- and
// predictions that follow those transforms.
TEST(ModelCorpus, EveryVersion2ModelGivesItsTransformsAndMetadata) {
  std::ifstream in(kCorpus + "/expected_models.tsv", std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << kCorpus << "/expected_models.tsv";
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    // Seven columns are fixed: file, inputs, outputs, and the shifts and scales of the input and
    // the output. Any further column is one metadata pair, so a model may have none.
    ASSERT_GE(fields.size(), 7u) << line;
    SCOPED_TRACE(fields[0]);
    char error[1024];
    TarveloModel *model = tarvelo_model_open((kCorpus + "/" + fields[0]).c_str(), error, sizeof error);
    ASSERT_NE(model, nullptr) << error;
    const int n_in = std::stoi(fields[1]), n_out = std::stoi(fields[2]);
    EXPECT_EQ(NN_InputSize(tarvelo_model_network(model)), n_in);
    EXPECT_EQ(NN_OutputSize(tarvelo_model_network(model)), n_out);

    std::vector<double> column[4];
    // Must stay in the order of columns 3 to 6, because the loop pairs them by index.
    const double *held[4] = {model->input_shift, model->input_scale, model->output_shift, model->output_scale};
    for (int c = 0; c < 4; ++c) {
      const bool present = transform_column(fields[3 + c], &column[c]);
      // A null pointer is how the model says that it has no such transform. A transform of width 0
      // is present and must not be null.
      EXPECT_EQ(held[c] != nullptr, present) << "column " << 3 + c;
      ASSERT_EQ(column[c].size(), present ? static_cast<std::size_t>(c < 2 ? n_in : n_out) : 0u);
      for (std::size_t i = 0; i < column[c].size() && held[c] != nullptr; ++i)
        EXPECT_EQ(bits(held[c][i]), bits(column[c][i])) << "column " << 3 + c << " value " << i;
    }

    ASSERT_EQ(model->pair_count, fields.size() - 7);
    for (std::size_t p = 0; p + 7 < fields.size(); ++p) {
      const std::string &pair = fields[7 + p];
      // Finds the first "=" that is not escaped, stepping over a backslash together with the
      // character behind it. In a\=b=c the scan stops at index 4, which gives the key a=b and the
      // value c.
      std::size_t split = 0;
      while (split < pair.size() && pair[split] != '=') split += pair[split] == '\\' ? 2 : 1;
      const std::string key = unescaped(pair.substr(0, split)), value = unescaped(pair.substr(split + 1));
      // Uses the stored length, so the key is compared in full and not just up to its first zero
      // byte.
      EXPECT_EQ(std::string(model->pairs[p].key, model->pairs[p].key_length), key) << "pair " << p;
      const char *found = tarvelo_model_meta(model, key.c_str());
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(found, value);
    }

    if (n_in > 0 && n_out > 0) {
      // The table's transforms around NN_Forward give the model's predictions,
      // unless the input transform overflows on a sample: then predict
      // refuses the batch.
      std::vector<double> input = column[0], output = column[2];
      // Puts the scales behind the shifts, the layout expected_predictions reads.
      input.insert(input.end(), column[1].begin(), column[1].end());
      output.insert(output.end(), column[3].begin(), column[3].end());
      const std::vector<double> x = samples(n_in);
      bool overflows = false;
      for (std::size_t i = 0; i < x.size() && !column[0].empty(); ++i) {
        // Repeats the model's own steps, the difference rounded first and then divided, to find
        // out whether any sample goes to infinity. Without an input transform the loop does not
        // run.
        volatile double difference = x[i] - column[0][i % n_in];
        overflows = overflows || std::isinf(difference / column[1][i % n_in]);
      }
      if (overflows) {
        // Five rows of outputs filled with 0.5, a mark that a refused batch must leave in place.
        std::vector<double> y(x.size() / n_in * n_out, 0.5);
        EXPECT_EQ(tarvelo_model_predict(model, x.data(), static_cast<int>(x.size() / n_in), y.data()), 0);
        EXPECT_EQ(y, std::vector<double>(y.size(), 0.5)) << "a refused batch wrote outputs";
      } else {
        EXPECT_EQ(predictions(model, x, n_in, n_out),
                  expected_predictions(tarvelo_model_network(model), x, column[0].empty() ? nullptr : &input,
                                       column[2].empty() ? nullptr : &output));
      }
    }
    tarvelo_model_close(model);
  }
  // A table of nothing but comments would otherwise pass without testing a model.
  EXPECT_GE(rows, 1);
}

TEST_F(ModelFile, Version2RefusesEveryCutAndEverySingleByteChange) {
  const Bytes file = regressor().bytes();
  for (std::size_t length = 0; length < file.size(); ++length) {
    char error[512];
    ASSERT_EQ(tarvelo_model_open_bytes(file.data(), length, error, sizeof error), nullptr) << length;
    // A cut must be reported as truncated wherever it falls, in the network, in a section's head
    // or in its payload.
    ASSERT_EQ(std::string(error).rfind("model: truncated at byte ", 0), 0u) << error;
  }
  const int before = next_handle();
  for (std::size_t at = 0; at < file.size(); ++at) {
    // XOR with 1, 4, 7 up to 253 tries 85 changes for each byte. None of them is 0, so the byte
    // does differ each time. Trying them all would take three times as long.
    for (int change = 1; change < 256; change += 3) {
      Bytes changed = file;
      changed[at] = static_cast<unsigned char>(changed[at] ^ change);
      char error[512] = "";
      ASSERT_EQ(tarvelo_model_open_bytes(changed.data(), changed.size(), error, sizeof error), nullptr)
          << "byte " << at << " changed by " << change;
      ASSERT_NE(error[0], '\0');
    }
  }
  EXPECT_EQ(next_handle(), before + 1) << "a refused file created a network";
}

// ---- saving: the whole new file or the previous one, never a mix -----------

const Shape kSmall{{2, 1}, {2}};
// Saves as 1980 bytes against 56 for the small one: 44 for the head, two layer entries and
// checksum, and 8 for each of the 242 parameters.
const Shape kLarger{{3, 40, 2}, {1, 2}};

TEST_F(ModelFile, SavingOverAFileReplacesItAndLeavesNothingElse) {
  const int small = seeded_network(kSmall, 1), larger = seeded_network(kLarger, 2);
  const Bytes first = saved(larger, kLarger);
  // Writing into the old file without shortening it would leave the tail of the longer one, and
  // the comparison with the documented bytes would fail.
  const Bytes second = saved(small, kSmall);  // a shorter file over a longer one
  EXPECT_NE(first, second);
  EXPECT_EQ(second, documented_example());
  // A temporary file that was not renamed or removed would show up here as a second name.
  EXPECT_EQ(folder(), std::vector<std::string>{"saved.tarvelo"});
  NN_Free(small);
  NN_Free(larger);
}

// A directory at the path, or a link to one, is refused before anything is
// written; so is (POSIX) a link to nothing, which a save would otherwise
// bring into being.
TEST_F(ModelFile, RefusesToSaveOverADirectoryOrALinkToNothing) {
  const int h = seeded_network(kSmall, 1);
  std::filesystem::create_directory(dir_ / "taken.tarvelo");
  struct Case {
    std::string file, detail;
  };
  std::vector<Case> cases = {{path("taken.tarvelo"), "is a directory"}};
#if !defined(_WIN32)
  // `text` is what the link holds, read relative to the folder the link lies in. The targets need
  // not exist when a link is made, which allows links to nothing and the two that point at each
  // other.
  const struct {
    const char *name, *text;
  } links[] = {
      {"folder.tarvelo", "taken.tarvelo"},      {"absent.tarvelo", "missing.tarvelo"},
      {"nowhere.tarvelo", "no-such/m.tarvelo"}, {"loop-a.tarvelo", "loop-b.tarvelo"},
      {"loop-b.tarvelo", "loop-a.tarvelo"},
  };
  for (const auto &link : links) ASSERT_EQ(symlink(link.text, path(link.name).c_str()), 0);
  cases.push_back({path("folder.tarvelo"), "is a directory"});
  cases.push_back({path("absent.tarvelo"), "is a symbolic link to missing.tarvelo, which does not exist"});
  cases.push_back({path("nowhere.tarvelo"), "is a symbolic link to no-such/m.tarvelo, which does not exist"});
  cases.push_back(
      {path("loop-a.tarvelo"), "is a symbolic link to loop-b.tarvelo, which cannot be followed (a loop of links?)"});
#endif
  // Taken after the links are made and sorted, since the folder lists its names in no fixed order.
  std::vector<std::string> before = folder();
  std::sort(before.begin(), before.end());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    char error[512];
    EXPECT_EQ(
        tarvelo_model_save(h, 1, kSmall.widths.data(), kSmall.activations.data(), c.file.c_str(), error, sizeof error),
        0);
    EXPECT_EQ(error, c.file + ": " + c.detail);
    std::vector<std::string> after = folder();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "a refused save wrote something";
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "taken.tarvelo"));
  // The save must not have put a file inside the directory either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "taken.tarvelo"));
  NN_Free(h);
}

#if !defined(_WIN32)
// A pipe cannot be replaced, and renaming over it would remove it: the save
// writes the file's bytes into it, as a shell's redirection would, and the
// pipe stays a pipe.
TEST_F(ModelFile, SavesIntoAPipe) {
  const int h = seeded_network(kSmall, 1);
  const std::string pipe_path = path("pipe.tarvelo"), saved = path("saved.tarvelo");
  ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
  char error[512];
  // A save to an ordinary file gives the bytes the pipe is expected to deliver.
  ASSERT_EQ(
      tarvelo_model_save(h, 1, kSmall.widths.data(), kSmall.activations.data(), saved.c_str(), error, sizeof error), 1)
      << error;
  std::string received;
  // The reader needs its own thread: opening a pipe for writing waits until someone opens it for
  // reading, so a save on the same thread would wait for itself.
  std::thread reader([&] {
    std::ifstream in(pipe_path, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const int result =
      tarvelo_model_save(h, 1, kSmall.widths.data(), kSmall.activations.data(), pipe_path.c_str(), error, sizeof error);
  // Joined before anything is checked: `received` is complete only then, and a thread still
  // joinable when the test returns would end the program.
  reader.join();
  EXPECT_EQ(result, 1) << error;
  std::ifstream expected(saved, std::ios::binary);
  EXPECT_EQ(received, std::string(std::istreambuf_iterator<char>(expected), std::istreambuf_iterator<char>()));
  struct stat status;
  ASSERT_EQ(stat(pipe_path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  NN_Free(h);
}

// The bytes tarvelo_model_save writes for `shape`.
std::size_t file_size(const Shape &shape) {
  // 20 bytes are the signature of 8, the version, the layer count and the checksum; each layer
  // adds an entry of 12 and 8 for each weight and bias. For kLarger this is 44 + 8 * (160 + 82) =
  // 1980.
  std::size_t size = 20 + 12 * shape.activations.size();
  for (std::size_t k = 0; k < shape.activations.size(); ++k)
    size += 8 * (static_cast<std::size_t>(shape.widths[k]) * shape.widths[k + 1] + shape.widths[k + 1]);
  return size;
}

// Saves network `h` of `shape` to `target` in a child process whose file
// size limit is `limit` bytes (what `ulimit -f` sets), where SIGXFSZ keeps
// its default action and would end the process: the child's result and
// message, or -1 when a signal ended it.
std::pair<int, std::string> save_under_limit(int h, const Shape &shape, const std::string &target, rlim_t limit) {
  int channel[2];
  if (pipe(channel) != 0) return {-2, "no pipe"};
  // The limit holds for a whole process, and going past it can end that process. A child keeps
  // both away from the test itself.
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    signal(SIGXFSZ, SIG_DFL);
    rlimit bounds{};
    getrlimit(RLIMIT_FSIZE, &bounds);
    // Lowers only the soft limit and keeps the hard one as it was read.
    bounds.rlim_cur = limit;
    char error[512] = "";
    // Exit status 3 means that the limit could not be set and 4 that the message could not be
    // sent, which keeps both apart from the save's own 0 and 1.
    int result = 3;
    if (setrlimit(RLIMIT_FSIZE, &bounds) == 0) {
      result = tarvelo_model_save(h, static_cast<int>(shape.activations.size()), shape.widths.data(),
                                  shape.activations.data(), target.c_str(), error, sizeof error);
    }
    const ssize_t wrote = write(channel[1], error, std::strlen(error));
    // _exit leaves without running the destructors and exit handlers copied from the parent, which
    // would otherwise run a second time in the child.
    _exit(wrote < 0 ? 4 : result);
  }
  // The parent has to close its own writing end, or the read below would never see the end of the
  // message. It reads until the child is gone and then collects its status.
  close(channel[1]);
  std::string message;
  char piece[256];
  for (ssize_t n; (n = read(channel[0], piece, sizeof piece)) > 0;) message.append(piece, static_cast<std::size_t>(n));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, message};
}

// A file larger than the file size limit is refused before anything is
// written: the process is not stopped by SIGXFSZ halfway through, and the
// previous file stays as it was. A file of exactly the limit is saved.
TEST_F(ModelFile, ASaveBeyondTheFileSizeLimitIsRefusedBeforeWriting) {
  const int small = seeded_network(kSmall, 1), larger = seeded_network(kLarger, 2);
  const Bytes previous = saved(small, kSmall);
  const std::string target = path("saved.tarvelo");
  // Permissions unlike those a new file usually gets, so that the check at the end shows they were
  // carried over.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::size_t size = file_size(kLarger);

  // One byte less than the file needs: a limit of 1979 for 1980 bytes. The second save gets
  // exactly 1980.
  const auto refused = save_under_limit(larger, kLarger, target, size - 1);
  EXPECT_EQ(refused.first, 0) << "exit status (-1: ended by a signal)";
  EXPECT_EQ(refused.second, target + ": writing it failed (" + std::to_string(size) +
                                " bytes exceed the file size limit of " + std::to_string(size - 1) +
                                " bytes); the previous file is unchanged");
  EXPECT_EQ(read(target), previous);
  EXPECT_EQ(folder(), std::vector<std::string>{"saved.tarvelo"});

  const auto fits = save_under_limit(larger, kLarger, target, size);
  EXPECT_EQ(fits.first, 1) << fits.second;
  EXPECT_EQ(read(target).size(), size);
  struct stat status {};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u) << "the replaced file's permissions";
  EXPECT_EQ(folder(), std::vector<std::string>{"saved.tarvelo"});
  NN_Free(small);
  NN_Free(larger);
}

// A save to a symbolic link writes through it, as editors do: the links
// stay, and the file they resolve to is replaced, keeping its permissions,
// with nothing left beside it.
TEST_F(ModelFile, ASaveThroughASymbolicLinkReplacesTheFileItResolvesTo) {
  const int small = seeded_network(kSmall, 1), larger = seeded_network(kLarger, 2);
  std::filesystem::create_directory(dir_ / "real");
  const std::string real = path("real/model.tarvelo");
  char error[512];
  ASSERT_EQ(tarvelo_model_save(larger, 2, kLarger.widths.data(), kLarger.activations.data(), real.c_str(), error,
                               sizeof error),
            1)
      << error;
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // The first link is relative, read from the folder it lies in, and the second is an absolute
  // path to the first. The save has to follow both kinds.
  ASSERT_EQ(symlink("real/model.tarvelo", path("link.tarvelo").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "link.tarvelo").c_str(), path("chain.tarvelo").c_str()), 0);

  // Through two links, then through one.
  ASSERT_EQ(tarvelo_model_save(small, 1, kSmall.widths.data(), kSmall.activations.data(), path("chain.tarvelo").c_str(),
                               error, sizeof error),
            1)
      << error;
  // The new bytes must be in the real file. A save that replaced the link would leave the larger
  // model there.
  EXPECT_EQ(read(real), documented_example());
  ASSERT_EQ(tarvelo_model_save(larger, 2, kLarger.widths.data(), kLarger.activations.data(),
                               path("link.tarvelo").c_str(), error, sizeof error),
            1)
      << error;
  EXPECT_EQ(read(real).size(), file_size(kLarger));
  const int loaded = tarvelo_model_load(path("chain.tarvelo").c_str(), error, sizeof error);
  ASSERT_NE(loaded, 0) << error;
  EXPECT_EQ(parameter_bits(loaded, kLarger), parameter_bits(larger, kLarger));

  // The links themselves still hold the text they were made with.
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "link.tarvelo"), "real/model.tarvelo");
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "chain.tarvelo"), dir_ / "link.tarvelo");
  struct stat status {};
  ASSERT_EQ(stat(real.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  std::vector<std::string> names = folder();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chain.tarvelo", "link.tarvelo", "real"}));
  // The real folder holds just the model, so no temporary file was left next to the file that was
  // replaced.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 1);
  NN_Free(small);
  NN_Free(larger);
  NN_Free(loaded);
}
#endif

}  // namespace
