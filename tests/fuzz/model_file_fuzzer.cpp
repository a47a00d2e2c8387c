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
// once its checksum is right.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned options = data[0] & 1u;
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((data[0] & 2u) != 0 && file.size() >= 4) {
    const std::uint32_t crc = tarvelo_model_crc32(file.data(), file.size() - 4);
    for (int k = 0; k < 4; ++k) file[file.size() - 4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
  }

  char error[512];
  const int before = next_handle();
  const int h = tarvelo_model_load_bytes(file.data(), file.size(), options, error, sizeof error);
  if (h == 0) {
    if (error[0] == '\0') fail("a refusal without a message");
    if (next_handle() != before + 1) fail("a refused file left a network behind");
    return 0;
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
  FILE *again = std::fopen(path, "rb");
  std::vector<std::uint8_t> saved(file.size() + 1);
  const std::size_t read = again ? std::fread(saved.data(), 1, saved.size(), again) : 0;
  if (again) std::fclose(again);
  std::remove(path);
  if (read != file.size() || std::memcmp(saved.data(), file.data(), file.size()) != 0)
    fail("saving the loaded network did not give the file back");
  NN_Free(h);
  return 0;
}
