/*
 * A C host that loads Tarvelo at run time, the way plug-in hosts and
 * scripting languages do, and learns XOR with a 2-4-1 network.
 *
 * usage: xor_runtime_loading LIBRARY   (Tarvelo.dll or path/to/libtarvelo.so)
 *
 * Builds with the installed headers alone:
 *   cc xor_runtime_loading.c $(pkg-config --cflags tarvelo) -ldl
 */
#include <stdio.h>

#include "tarvelo_loader.h"

int main(int argc, char **argv) {
  const double X[8] = {0, 0, 0, 1, 1, 0, 1, 1};
  const double T[4] = {0, 1, 1, 0};
  TarveloApi nn;
  double mse = 0.0;
  int epoch, i, h, correct = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  if (!tarvelo_load(&nn, argv[1])) {
    fprintf(stderr, "cannot load the library: %s\n", nn.error);
    return 2;
  }
  h = nn.Create();
  if (!nn.AddDense(h, 2, 4, 2 /* Tanh */) || !nn.AddDense(h, 4, 1, 0 /* Sigmoid */)) {
    fprintf(stderr, "could not build the network\n");
    return 1;
  }
  for (epoch = 1; epoch <= 3000; ++epoch) {
    if (!nn.TrainBatch(h, X, 4, 2, T, 1, 0.5, &mse)) return 1;
    if (epoch % 500 == 0) printf("epoch %4d  mean error %.6f\n", epoch, mse);
  }
  for (i = 0; i < 4; ++i) {
    double y = 0.0;
    if (!nn.Forward(h, &X[2 * i], 2, &y, 1)) return 1;
    printf("%g xor %g -> %.4f\n", X[2 * i], X[2 * i + 1], y);
    if ((y > 0.5) == (T[i] > 0.5)) ++correct;
  }
  nn.Free(h);
  tarvelo_unload(&nn);
  printf("%d of 4 right\n", correct);
  return correct == 4 ? 0 : 1;
}
