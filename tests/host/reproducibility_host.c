/*
 * Trains a 3-8-4-2 network of Relu and Linear layers through the exports
 * and prints every weight and bias as exact hexadecimal bits. Relu and
 * Linear use no exp or tanh, so every build must print the same text.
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

int main(int argc, char **argv) {
  static const int shape[][3] = {{3, 8, 1}, {8, 4, 1}, {4, 2, 3}};
  TarveloApi nn;
  double X[SAMPLES * 3], T[SAMPLES * 2], w[64], b[8], mse = 0.0;
  int i, epoch, layer, h;

  if (argc != 2 || !tarvelo_load(&nn, argv[1])) return 1;
  for (i = 0; i < SAMPLES; ++i) {
    double a = (i % 4) * 0.3 - 0.45, c = (i / 4) * 0.25 - 0.4, d = (i % 3) * 0.7 - 0.7;
    X[i * 3] = a;
    X[i * 3 + 1] = c;
    X[i * 3 + 2] = d;
    T[i * 2] = a * c + 0.1 * d;
    T[i * 2 + 1] = (a > c ? a : c) - d / 3.0;
  }
  h = nn.Create();
  for (layer = 0; layer < 3; ++layer)
    if (!nn.AddDense(h, shape[layer][0], shape[layer][1], shape[layer][2])) return 1;
  for (epoch = 0; epoch < 50; ++epoch) {
    if (!nn.TrainBatch(h, X, SAMPLES, 3, T, 2, 0.05, &mse)) return 1;
    print_bits(mse);
  }
  for (i = 0; i < SAMPLES; ++i)
    if (!nn.TrainOne(h, &X[i * 3], 3, &T[i * 2], 2, -0.001, &mse)) return 1;
  for (layer = 0; layer < 3; ++layer) {
    int n_w = shape[layer][0] * shape[layer][1], n_b = shape[layer][1];
    if (!nn.GetWeights(h, layer, w, n_w, b, n_b)) return 1;
    for (i = 0; i < n_w; ++i) print_bits(w[i]);
    for (i = 0; i < n_b; ++i) print_bits(b[i]);
  }
  nn.Free(h);
  tarvelo_unload(&nn);
  return 0;
}
