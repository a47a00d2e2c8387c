/*
 * Demo host: loads the Tarvelo library at run time, fits sin(x) on
 * [-pi, pi] with a 1-16-1 network, prints each epoch's mean error, saves the
 * trained weights to a file, restores them into a new network and checks
 * that both networks give identical outputs.
 *
 * usage: demo_host LIBRARY WEIGHTS_FILE
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelo_loader.h"

#define SAMPLES 64
#define HIDDEN 16
#define EPOCHS 400

#define LAYERS 2
static const int kShape[LAYERS][3] = {{1, HIDDEN, 2 /* Tanh */}, {HIDDEN, 1, 3 /* Linear */}};

static int build_network(const TarveloApi *nn) {
  int layer;
  int h = nn->Create();
  for (layer = 0; layer < LAYERS; ++layer)
    if (!nn->AddDense(h, kShape[layer][0], kShape[layer][1], kShape[layer][2])) return 0;
  return h;
}

/* Writes every layer's weights then biases as raw doubles. */
static bool save_weights(const TarveloApi *nn, int h, const char *path) {
  FILE *file = fopen(path, "wb");
  int layer;
  bool ok = file != NULL;
  for (layer = 0; ok && layer < LAYERS; ++layer) {
    int n_w = kShape[layer][0] * kShape[layer][1], n_b = kShape[layer][1];
    double *w = malloc(sizeof(double) * n_w), *b = malloc(sizeof(double) * n_b);
    ok = w && b && nn->GetWeights(h, layer, w, n_w, b, n_b) &&
         fwrite(w, sizeof(double), n_w, file) == (size_t)n_w &&
         fwrite(b, sizeof(double), n_b, file) == (size_t)n_b;
    free(w);
    free(b);
  }
  if (file != NULL && fclose(file) != 0) ok = false;
  return ok;
}

static bool load_weights(const TarveloApi *nn, int h, const char *path) {
  FILE *file = fopen(path, "rb");
  int layer;
  bool ok = file != NULL;
  for (layer = 0; ok && layer < LAYERS; ++layer) {
    int n_w = kShape[layer][0] * kShape[layer][1], n_b = kShape[layer][1];
    double *w = malloc(sizeof(double) * n_w), *b = malloc(sizeof(double) * n_b);
    ok = w && b && fread(w, sizeof(double), n_w, file) == (size_t)n_w &&
         fread(b, sizeof(double), n_b, file) == (size_t)n_b &&
         nn->SetWeights(h, layer, w, n_w, b, n_b);
    free(w);
    free(b);
  }
  if (file != NULL) fclose(file);
  return ok;
}

int main(int argc, char **argv) {
  TarveloApi nn;
  double x[SAMPLES], t[SAMPLES];
  double mse = 0.0;
  int i, epoch, trained, restored, identical = 1;
  const double pi = 3.14159265358979323846;

  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY WEIGHTS_FILE\n", argv[0]);
    return 2;
  }
  if (!tarvelo_load(&nn, argv[1])) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  /* Samples in a scrambled order: per-sample SGD on sorted data would
   * favour whatever comes last in each epoch. */
  for (i = 0; i < SAMPLES; ++i) {
    int k = (i * 37) % SAMPLES;
    x[i] = -pi + 2 * pi * k / (SAMPLES - 1);
    t[i] = sin(x[i]);
  }

  trained = build_network(&nn);
  if (trained == 0) return 1;
  nn.MSE_Show(1);
  printf("Fitting sin(x) on [-pi, pi] with a 1-%d-1 network, %d samples\n", HIDDEN, SAMPLES);
  for (epoch = 1; epoch <= EPOCHS; ++epoch) {
    if (!nn.TrainBatch(trained, x, SAMPLES, 1, t, 1, 0.02, &mse)) return 1;
    nn.MSE_Push(mse);
    printf("epoch %3d  mean error %.6e\n", epoch, mse);
  }

  if (!save_weights(&nn, trained, argv[2])) {
    fprintf(stderr, "cannot save weights to %s\n", argv[2]);
    return 1;
  }
  restored = build_network(&nn);
  if (restored == 0 || !load_weights(&nn, restored, argv[2])) {
    fprintf(stderr, "cannot restore weights from %s\n", argv[2]);
    return 1;
  }
  printf("Saved the weights to %s and restored them into network %d\n", argv[2], restored);
  printf("      x     sin(x)    trained   restored\n");
  for (i = 0; i < SAMPLES; ++i) {
    double y1 = 0.0, y2 = 0.0;
    if (!nn.Forward(trained, &x[i], 1, &y1, 1) || !nn.Forward(restored, &x[i], 1, &y2, 1)) return 1;
    if (memcmp(&y1, &y2, sizeof y1) != 0) identical = 0;
    if (i % 8 == 0) printf("%7.3f  %9.5f  %9.5f  %9.5f\n", x[i], t[i], y1, y2);
  }
  printf(identical ? "Both networks give identical outputs.\n"
                   : "The networks' outputs differ!\n");
  nn.Free(trained);
  nn.Free(restored);
  tarvelo_unload(&nn);
  return identical ? 0 : 1;
}
