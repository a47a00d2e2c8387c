/*
 * Trains networks with every activation through the exports and prints
 * every error, output, weight and bias as exact hexadecimal bits. Every
 * build must print the same text.
 *
 * usage: reproducibility_host LIBRARY
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tarvelo_loader.h"

#define SAMPLES 16

static void print_bits(double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  printf("%08lx%08lx\n", (unsigned long)(u >> 32), (unsigned long)(u & 0xFFFFFFFFu));
}

/* Trains a network of the given layers (in, out, activation) and prints
 * its errors, its outputs on extreme inputs, and its weights. */
static int train_and_print(TarveloApi *nn, const int (*shape)[3], int layers, const double *X, const double *T) {
  static const double extremes[] = {1e308, -1e308, 1e-310, -0.0, 0x1p-1074, 40.0, -745.5, 709.9, -19.5};
  double w[64], b[8], y[2 * 3], mse = 0.0;
  int i, epoch, layer, h = nn->Create();
  for (layer = 0; layer < layers; ++layer)
    if (!nn->AddDense(h, shape[layer][0], shape[layer][1], shape[layer][2])) return 0;
  for (epoch = 0; epoch < 50; ++epoch) {
    if (!nn->TrainBatch(h, X, SAMPLES, 3, T, 2, 0.05, &mse)) return 0;
    print_bits(mse);
  }
  for (i = 0; i < SAMPLES; ++i) {
    if (!nn->TrainOne(h, &X[i * 3], 3, &T[i * 2], 2, -0.001, &mse)) return 0;
    print_bits(mse);
  }
  if (!nn->ForwardBatch(h, extremes, 3, 3, y, 2)) return 0;
  for (i = 0; i < 6; ++i) print_bits(y[i]);
  for (layer = 0; layer < layers; ++layer) {
    int n_w = shape[layer][0] * shape[layer][1], n_b = shape[layer][1];
    if (!nn->GetWeights(h, layer, w, n_w, b, n_b)) return 0;
    for (i = 0; i < n_w; ++i) print_bits(w[i]);
    for (i = 0; i < n_b; ++i) print_bits(b[i]);
  }
  nn->Free(h);
  return 1;
}

int main(int argc, char **argv) {
  /* Relu and Linear; then Sigmoid, Tanh, BipolarSigmoid, and a code that
   * maps to Linear. */
  static const int relu_linear[][3] = {{3, 8, 1}, {8, 4, 1}, {4, 2, 3}};
  static const int smooth[][3] = {{3, 6, 0}, {6, 5, 2}, {5, 4, 4}, {4, 2, 7}};
  TarveloApi nn;
  double X[SAMPLES * 3], T[SAMPLES * 2];
  int i;

  if (argc != 2 || !tarvelo_load(&nn, argv[1])) return 1;
  for (i = 0; i < SAMPLES; ++i) {
    double a = (i % 4) * 0.3 - 0.45, c = (i / 4) * 0.25 - 0.4, d = (i % 3) * 0.7 - 0.7;
    X[i * 3] = a;
    X[i * 3 + 1] = c;
    X[i * 3 + 2] = d;
    T[i * 2] = a * c + 0.1 * d;
    T[i * 2 + 1] = (a > c ? a : c) - d / 3.0;
  }
  if (!train_and_print(&nn, relu_linear, 3, X, T) || !train_and_print(&nn, smooth, 4, X, T)) return 1;
  tarvelo_unload(&nn);
  return 0;
}
