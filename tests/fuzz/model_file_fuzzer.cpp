// libFuzzer target for the model file reader of tarvelo_model.h.
//
// Input: one byte of options, then the file. Option bit 0 allows non-finite
// weights; bit 1 rewrites the file's checksum before reading, so that the
// fuzzer reaches the checks behind the checksum too. The library is linked
// in, so an accepted file really builds a network. scripts/fuzz.sh seeds it
// with every file of contract/model_files behind the option bytes 0 and 1.
//
// What must hold for every input: no crash, no sanitizer report, no leak,
// no allocation beyond the file's own size (scripts/fuzz.sh runs this
// target with a small -malloc_limit_mb); a refused file leaves a message
// and creates no network; an accepted one gives a live network whose
// widths are the file's, and which saves back to exactly the same bytes
// once its checksum is right (a version 2 file: its network part, as
// version 1). tarvelo_model_open_bytes refuses what the network reader
// refuses, in the same words, and leaves nothing behind. A model it opens
// predicts one row, unless its input transform sends that row to infinity
// (then it refuses and writes nothing); has exactly the labels its outputs
// take, or none; finds every key it holds; shows every key and value
// escaped, without a control character; and closes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "tarvelo_model.h"

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "model file fuzzer: %s\n", what);
  std::abort();
}

int next_handle() {
  const int h = NN_Create();
  NN_Free(h);
  return h + 1;
}

std::uint32_t u32(const std::uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Whether escaped text holds a control character: a byte below 0x20, 0x7F,
// or U+0080 to U+009F (C2 80 to C2 9F).
bool holds_control(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F || (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F)) return true;
  }
  return false;
}

// A model's labels and metadata, as tarvelo_model.h promises them.
void check_labels_and_metadata(const TarveloModel *model, int n_out, std::uint32_t layers) {
  const char *first = tarvelo_model_meta(model, "label.0");
  const int classes = first == nullptr || layers == 0 ? 0 : n_out == 1 ? 2 : n_out;
  if (first != nullptr && classes == 0) fail("a model without outputs has a label");
  for (int i = -1; i < classes + 3 && i < 4096; ++i) {
    char key[32], label[64] = "untouched", small[4] = "unt";
    std::snprintf(key, sizeof key, "label.%d", i);
    const char *value = tarvelo_model_meta(model, key);
    if ((value != nullptr) != (i >= 0 && i < classes)) fail("a model's labels are not exactly those its outputs take");
    const int whole = tarvelo_model_label(model, i, label, sizeof label);
    const int cut = tarvelo_model_label(model, i, small, sizeof small);
    if (value == nullptr ? whole || cut || label[0] || small[0] : whole != (std::strlen(value) < sizeof label))
      fail("tarvelo_model_label gave what the metadata does not hold");
    if (whole && std::strcmp(label, value) != 0) fail("tarvelo_model_label gave another text");
    if (value != nullptr && cut != (std::strlen(value) < sizeof small)) fail("tarvelo_model_label cut a label");
  }
  for (std::size_t p = 0; p < model->pair_count; ++p) {
    const TarveloModelPair &pair = model->pairs[p];
    if (std::strlen(pair.key) != pair.key_length) fail("a key holds a NUL byte");
    if (tarvelo_model_meta(model, pair.key) != pair.value) fail("tarvelo_model_meta did not find a key");
    for (const char *text : {pair.key, pair.value}) {
      char shown[64];
      const std::size_t needed = tarvelo_model_escape(text, std::strlen(text), shown, sizeof shown);
      if (needed < std::strlen(text) || std::strlen(shown) > needed || holds_control(shown))
        fail("escaped text holds a control character, or is cut wrong");
    }
  }
  if (tarvelo_model_meta(model, "") != nullptr) fail("an empty key was found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned options = data[0] & 1u;
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((data[0] & 2u) != 0 && file.size() >= 4) {
    const std::uint32_t crc = tarvelo_model_crc32(file.data(), file.size() - 4);
    for (int k = 0; k < 4; ++k) file[file.size() - 4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
  }

  char error[512], model_error[512];
  const int before = next_handle();
  const int h = tarvelo_model_load_bytes(file.data(), file.size(), options, error, sizeof error);
  TarveloModel *model = tarvelo_model_open_bytes(file.data(), file.size(), model_error, sizeof model_error);
  if (h == 0) {
    if (error[0] == '\0') fail("a refusal without a message");
    if (model != nullptr) fail("the model reader took a file the network reader refused");
    if (options == 0 && std::strcmp(error, model_error) != 0) fail("the two readers refused in different words");
    if (next_handle() != before + 1) fail("a refused file left a network behind");
    return 0;
  }
  if (model == nullptr) {
    // Only a non-finite weight, allowed to the network reader alone.
    if (options == 0 || std::strstr(model_error, ": non-finite weight at byte ") == nullptr)
      fail("the model reader refused a file the network reader took");
  } else {
    const int network = tarvelo_model_network(model), n_in = NN_InputSize(network), n_out = NN_OutputSize(network);
    if (n_in != NN_InputSize(h) || n_out != NN_OutputSize(h)) fail("the model's network differs from the file's");
    // Every width is backed by 8 bytes of the file at least, so the room a
    // row takes to run is bounded by the file's size.
    std::vector<double> x(n_in + 1, 0.5), y(n_out + 1, -7777.0);
    bool overflows = false;
    for (int j = 0; j < n_in && model->input_shift != nullptr; ++j) {
      volatile double difference = 0.5 - model->input_shift[j];
      overflows = overflows || !std::isfinite(difference / model->input_scale[j]);
    }
    const int predicted = tarvelo_model_predict(model, x.data(), 1, y.data());
    if (predicted == overflows && u32(file.data() + 12) > 0)
      fail(overflows ? "a model predicted through an input transform that overflows" : "an open model did not predict");
    if (!predicted) {
      for (int i = 0; i < n_out; ++i) {
        if (y[i] != -7777.0) fail("a refused prediction wrote outputs");
      }
    }
    check_labels_and_metadata(model, n_out, u32(file.data() + 12));
    tarvelo_model_close(model);
    // A live network would take a layer after its last one.
    if (NN_AddDense(network, n_out, 1, 3)) fail("closing a model left its network");
  }
  if (error[0] != '\0') fail("an accepted file with a message");

  // The file was valid: its shape is the network's, and saving gives it back.
  const std::uint32_t layers = u32(file.data() + 12);
  std::vector<int> widths(layers + 1, 0), activations(layers, 0);
  for (std::uint32_t k = 0; k < layers; ++k) {
    const std::uint8_t *entry = file.data() + 16 + 12 * k;
    widths[k] = static_cast<int>(u32(entry));
    widths[k + 1] = static_cast<int>(u32(entry + 4));
    activations[k] = static_cast<int>(u32(entry + 8));
  }
  if (NN_InputSize(h) != (layers > 0 ? widths[0] : 0) || NN_OutputSize(h) != (layers > 0 ? widths[layers] : 0))
    fail("the network's widths differ from the file's");
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/tarvelo-model-fuzz-%d.tarvelo", static_cast<int>(getpid()));
  if (!tarvelo_model_save(h, static_cast<int>(layers), widths.data(), activations.data(), path, error, sizeof error))
    fail(error);
  // A version 2 file's network part, written as version 1.
  std::vector<std::uint8_t> expected(file.begin(), file.end());
  if (u32(file.data() + 8) == 2) {
    std::size_t end = 16 + 12 * static_cast<std::size_t>(layers);
    for (std::uint32_t k = 0; k < layers; ++k)
      end += 8 * (static_cast<std::size_t>(widths[k]) * widths[k + 1] + widths[k + 1]);
    expected.assign(file.begin(), file.begin() + end);
    expected[8] = 1;
    const std::uint32_t crc = tarvelo_model_crc32(expected.data(), expected.size());
    for (int k = 0; k < 4; ++k) expected.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  }
  FILE *again = std::fopen(path, "rb");
  std::vector<std::uint8_t> saved(expected.size() + 1);
  const std::size_t read = again ? std::fread(saved.data(), 1, saved.size(), again) : 0;
  if (again) std::fclose(again);
  std::remove(path);
  if (read != expected.size() || std::memcmp(saved.data(), expected.data(), expected.size()) != 0)
    fail("saving the loaded network did not give the file back");
  NN_Free(h);
  return 0;
}
