// tarvelo_model.h in a host linked against the library: seeded weights,
// saving and loading, and the outcome of every file of the corpus that every
// reader is held to (contract/model_files/expected.tsv, TARVELO_MODEL_CORPUS).
#include <gtest/gtest.h>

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
#endif

#include "support/doubles.h"
#include "tarvelo_model.h"

namespace {

using Bytes = std::vector<unsigned char>;

using test_support::bits;

const std::string kCorpus = TARVELO_MODEL_CORPUS;

Bytes read_bytes(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 2-1 Tanh network from seed 1, whose bytes docs/model-file.md shows.
const Bytes &documented_example() {
  static const Bytes bytes = read_bytes(kCorpus + "/documented_example.tarvelo");
  return bytes;
}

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
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char *name) const { return (dir_ / name).string(); }

  static Bytes read(const std::string &file) { return read_bytes(file); }

  // Every name in the test's folder.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    return names;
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

  std::filesystem::path dir_;
};

const Shape kEveryActivation{{3, 5, 4, 4, 3, 2}, {0, 1, 2, 3, 4}};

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
  ASSERT_EQ(documented_example().size(), 56u);
  EXPECT_EQ(saved(h, shape), documented_example());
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
  const int loaded =
      tarvelo_model_load_bytes(bytes.data(), bytes.size(), TARVELO_MODEL_ALLOW_NON_FINITE, error, sizeof error);
  ASSERT_NE(loaded, 0) << error;
  EXPECT_EQ(parameter_bits(loaded, shape), parameter_bits(h, shape));  // NaN payload and -0.0 kept
  NN_Free(h);
  NN_Free(loaded);
}

TEST_F(ModelFile, RefusesEveryCut) {
  const Bytes &example = documented_example();
  for (std::size_t length = 0; length < example.size(); ++length) {
    SCOPED_TRACE(length);
    char error[512] = "untouched";
    const int before = next_handle();
    EXPECT_EQ(tarvelo_model_load_bytes(example.data(), length, 0, error, sizeof error), 0);
    EXPECT_EQ(std::string(error).rfind("model: truncated at byte ", 0), 0u) << error;
    EXPECT_EQ(next_handle(), before + 1) << "a refused file created a network";
  }
}

TEST_F(ModelFile, RefusesEverySingleByteChange) {
  const Bytes &example = documented_example();
  ASSERT_FALSE(example.empty());
  for (std::size_t at = 0; at < example.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      if (value == example[at]) continue;
      Bytes changed = example;
      changed[at] = static_cast<unsigned char>(value);
      char error[512] = "";
      const int h = tarvelo_model_load_bytes(changed.data(), changed.size(), 0, error, sizeof error);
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
    EXPECT_NE(std::strstr(error, s.expected), nullptr) << error;
    EXPECT_FALSE(std::filesystem::exists(file)) << "a refused save left a file";
  }
  NN_Free(h);
}

// ---- the corpus every reader is held to -----------------------------------

struct CorpusRow {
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
    fields.resize(6);
    rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
  }
  return rows;
}

// "inputs-outputs:activation" for each layer of the file at `path`, as
// tarvelo_model_layers reads them, or "none".
std::string layers_of(const std::string &path, std::vector<int> *widths_out = nullptr) {
  char error[1024];
  const int count = tarvelo_model_layers(path.c_str(), 0, nullptr, nullptr, error, sizeof error);
  if (count < 0) return std::string("refused: ") + error;
  std::vector<int> widths(count + 1), activations(count + 1);
  EXPECT_EQ(tarvelo_model_layers(path.c_str(), count, widths.data(), activations.data(), error, sizeof error), count);
  std::string text;
  for (int k = 0; k < count; ++k) {
    text += (k == 0 ? "" : " ") + std::to_string(widths[k]) + "-" + std::to_string(widths[k + 1]) + ":" +
            std::to_string(activations[k]);
  }
  if (widths_out != nullptr) *widths_out = widths;
  return count == 0 ? "none" : text;
}

// FNV-1a (64-bit) of every weight's and bias's bits, little-endian, in layer
// order, as NN_GetWeights gives them back: the digest column of expected.tsv.
std::string weights_digest(int h, const std::vector<int> &widths) {
  std::uint64_t digest = 14695981039346656037ull;
  for (std::size_t k = 0; k + 1 < widths.size(); ++k) {
    const int in = widths[k], out = widths[k + 1];
    std::vector<double> values(static_cast<std::size_t>(in) * out + out + 1);
    EXPECT_TRUE(NN_GetWeights(h, static_cast<int>(k), values.data(), in * out, values.data() + in * out, out));
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
      for (int b = 0; b < 8; ++b) digest = (digest ^ ((bits(values[i]) >> (8 * b)) & 0xFF)) * 1099511628211ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

// Every row of expected.tsv: the same outcome from the file (its whole
// message naming the path given), from its bytes in memory (naming them
// "model"), and the same shape from tarvelo_model_layers; no refusal leaves
// a network behind.
TEST(ModelCorpus, EveryFileGivesItsExpectedOutcome) {
  const std::vector<CorpusRow> rows = corpus_rows();
  ASSERT_GE(rows.size(), 30u) << "cannot read " << kCorpus << "/expected.tsv";
  for (const CorpusRow &row : rows) {
    SCOPED_TRACE(row.file + " " + row.options);
    ASSERT_TRUE(row.options == "default" || row.options == "allow_non_finite");
    const unsigned options = row.options == "default" ? 0u : TARVELO_MODEL_ALLOW_NON_FINITE;
    const std::string path = row.file == "." ? kCorpus : kCorpus + "/" + row.file;
    const Bytes bytes = row.file == "." ? Bytes() : read_bytes(path);
    char error[1024] = "untouched", from_bytes[1024] = "untouched";
    const int before = next_handle();
    const int h = tarvelo_model_load_options(path.c_str(), options, error, sizeof error);
    std::vector<int> widths;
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
      continue;
    }
    ASSERT_EQ(row.outcome, "refused");
    const std::string &problem = row.layers_or_problem, &offset = row.digest_or_offset;
    EXPECT_EQ(row.message.rfind(problem + (offset == "-" ? ": " : " at byte " + offset + ": "), 0), 0u)
        << "the table's message does not start with its problem and offset";
    EXPECT_EQ(h, 0);
    EXPECT_EQ(error, path + ": " + row.message);
    EXPECT_EQ(next_handle(), before + 1) << "a refused file created a network";
    // The shape reader looks at no value: a file refused for one has a shape.
    if (problem == "non-finite weight") {
      EXPECT_EQ(layers.rfind("refused", 0), std::string::npos) << layers;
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
    EXPECT_EQ(tarvelo_model_load(file.c_str(), error, sizeof error), 0);
    EXPECT_EQ(error, file + ": not a regular file: a directory, a device or a pipe holds no model");
    EXPECT_EQ(tarvelo_model_layers(file.c_str(), 0, nullptr, nullptr, error, sizeof error), -1);
    EXPECT_EQ(error, file + ": not a regular file: a directory, a device or a pipe holds no model");
  }
}
#endif

// ---- saving: the whole new file or the previous one, never a mix -----------

const Shape kSmall{{2, 1}, {2}};
const Shape kLarger{{3, 40, 2}, {1, 2}};

TEST_F(ModelFile, SavingOverAFileReplacesItAndLeavesNothingElse) {
  const int small = seeded_network(kSmall, 1), larger = seeded_network(kLarger, 2);
  const Bytes first = saved(larger, kLarger);
  const Bytes second = saved(small, kSmall);  // a shorter file over a longer one
  EXPECT_NE(first, second);
  EXPECT_EQ(second, documented_example());
  EXPECT_EQ(folder(), std::vector<std::string>{"saved.tarvelo"});
  NN_Free(small);
  NN_Free(larger);
}

TEST_F(ModelFile, ASaveThatCannotReplaceTheTargetRemovesItsFile) {
  // A folder where the file should go: the rename fails, as on a read-only
  // folder, which root could write into anyway.
  const int h = seeded_network(kSmall, 1);
  std::filesystem::create_directory(dir_ / "taken.tarvelo");
  char error[512];
  const std::string target = path("taken.tarvelo");
  EXPECT_EQ(
      tarvelo_model_save(h, 1, kSmall.widths.data(), kSmall.activations.data(), target.c_str(), error, sizeof error),
      0);
  EXPECT_EQ(std::string(error).rfind(target + ": cannot replace it", 0), 0u) << error;
  EXPECT_NE(std::strstr(error, "the previous file is unchanged"), nullptr) << error;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "taken.tarvelo"));
  EXPECT_EQ(folder(), std::vector<std::string>{"taken.tarvelo"});
  NN_Free(h);
}

#if !defined(_WIN32)
// A size limit makes the write itself fail halfway (it stops root too,
// unlike a read-only folder): the previous file stays as it was.
TEST_F(ModelFile, AWriteThatFailsHalfwayLeavesThePreviousFileAsItWas) {
  const int small = seeded_network(kSmall, 1), larger = seeded_network(kLarger, 2);
  const Bytes previous = saved(small, kSmall);
  const std::string target = path("saved.tarvelo");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit restore = limit;
  limit.rlim_cur = previous.size() + 100;  // the larger network needs about 2.7 KB
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  char error[512];
  const int result = tarvelo_model_save(larger, 2, kLarger.widths.data(), kLarger.activations.data(), target.c_str(),
                                        error, sizeof error);
  setrlimit(RLIMIT_FSIZE, &restore);
  signal(SIGXFSZ, handler);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(error), target + ": writing it failed (disk full?); the previous file is unchanged");
  EXPECT_EQ(read(target), previous);
  EXPECT_EQ(folder(), std::vector<std::string>{"saved.tarvelo"});

  // Without the limit the same save goes through and keeps the permissions.
  ASSERT_EQ(tarvelo_model_save(larger, 2, kLarger.widths.data(), kLarger.activations.data(), target.c_str(), error,
                               sizeof error),
            1)
      << error;
  struct stat status {};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_GT(read(target).size(), previous.size() + 100);
  EXPECT_EQ(folder(), std::vector<std::string>{"saved.tarvelo"});
  NN_Free(small);
  NN_Free(larger);
}
#endif

}  // namespace
