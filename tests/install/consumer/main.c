/* Built against the installed headers and library only: a network built
 * through the exports, saved as a model file and loaded back, and a seeded
 * network trained on XOR (tarvelo_draw_weights calls sqrt in this program,
 * so it links only if the package passes on the math library). Prints a
 * fingerprint of the trained weights' bits, the same from every library. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <tarvelo_model.h>

static uint64_t trained_xor_fingerprint(void) {
  const int widths[3] = {2, 8, 1}, activations[2] = {NN_ACT_TANH, NN_ACT_SIGMOID};
  const double x[8] = {0, 0, 0, 1, 1, 0, 1, 1}, t[4] = {0, 1, 1, 0};
  double w[16], b[8] = {0}, mse = 0.0;
  uint64_t hash = 1469598103934665603u;
  uint32_t state = 42;
  int h = NN_Create();
  for (int k = 0; k < 2; ++k) {
    tarvelo_draw_weights(&state, widths[k], widths[k + 1], activations[k], w);
    if (!NN_AddDense(h, widths[k], widths[k + 1], activations[k]) ||
        !NN_SetWeights(h, k, w, widths[k] * widths[k + 1], b, widths[k + 1]))
      return 0;
  }
  for (int epoch = 0; epoch < 300; ++epoch)
    if (!NN_TrainBatch(h, x, 4, 2, t, 1, 0.5, &mse)) return 0;
  for (int k = 0; k < 2; ++k) {
    if (!NN_GetWeights(h, k, w, widths[k] * widths[k + 1], b, widths[k + 1])) return 0;
    const unsigned char *bytes[2] = {(const unsigned char *)w, (const unsigned char *)b};
    const size_t sizes[2] = {sizeof(double) * widths[k] * widths[k + 1], sizeof(double) * widths[k + 1]};
    for (int part = 0; part < 2; ++part)
      for (size_t i = 0; i < sizes[part]; ++i) hash = (hash ^ bytes[part][i]) * 1099511628211u;
  }
  NN_Free(h);
  return hash;
}

int main(void) {
  double x[2] = {1.0, 2.0}, y = 0.0, w[2] = {0.5, 0.25}, b = 1.0;
  const int widths[2] = {2, 1}, activations[1] = {NN_ACT_LINEAR};
  char error[256];
  int h = NN_Create(), loaded;
  if (h != 1 || !NN_AddDense(h, 2, 1, NN_ACT_LINEAR) || !NN_SetWeights(h, 0, w, 2, &b, 1) ||
      !NN_Forward(h, x, 2, &y, 1) || y != 2.0) {
    printf("installed Tarvelo does not work\n");
    return 1;
  }
  if (!tarvelo_model_save(h, 1, widths, activations, "consumer.tarvelo", error, sizeof error) ||
      (loaded = tarvelo_model_load("consumer.tarvelo", error, sizeof error)) == 0) {
    printf("installed tarvelo_model.h does not work: %s\n", error);
    return 1;
  }
  y = 0.0;
  if (!NN_Forward(loaded, x, 2, &y, 1) || y != 2.0) {
    printf("the loaded network computes %g, not 2\n", y);
    return 1;
  }
  NN_Free(h);
  NN_Free(loaded);
  remove("consumer.tarvelo");
  const uint64_t fingerprint = trained_xor_fingerprint();
  if (fingerprint == 0) {
    printf("training the seeded network failed\n");
    return 1;
  }
  printf("installed Tarvelo works: %g\nfingerprint %016" PRIx64 "\n", y, fingerprint);
  return 0;
}
