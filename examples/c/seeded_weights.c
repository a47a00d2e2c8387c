/*
 * A C host linked against Tarvelo that draws a 2-8-1 network's initial
 * weights from seed 42 with tarvelo_model.h (the same weights as Python's
 * Network(seed=42) and C#'s new Network(42)), learns XOR, saves the network
 * to xor.tarvelo and loads it back.
 *
 * tarvelo_draw_weights calls sqrt in this program: the CMake package and
 * pkg-config pass the math library on. Builds with
 *   cc seeded_weights.c $(pkg-config --cflags --libs tarvelo)
 */
#include <stdio.h>

#include "tarvelo_model.h"

int main(void) {
  const int widths[3] = {2, 8, 1}, acts[2] = {NN_ACT_TANH, NN_ACT_SIGMOID};
  const double X[8] = {0, 0, 0, 1, 1, 0, 1, 1}, T[4] = {0, 1, 1, 0};
  double w[16], b[8] = {0}, mse = 0.0;
  char error[256];
  uint32_t state = 42;
  int k, epoch, i, again, correct = 0;
  int h = NN_Create();
  for (k = 0; k < 2; ++k) {
    tarvelo_draw_weights(&state, widths[k], widths[k + 1], acts[k], w);
    if (!NN_AddDense(h, widths[k], widths[k + 1], acts[k]) ||
        !NN_SetWeights(h, k, w, widths[k] * widths[k + 1], b, widths[k + 1])) {
      fprintf(stderr, "could not build the network\n");
      return 1;
    }
  }
  for (epoch = 1; epoch <= 2000; ++epoch)
    if (!NN_TrainBatch(h, X, 4, 2, T, 1, 0.5, &mse)) return 1;
  printf("seed 42, 2000 epochs: mean error %.6f\n", mse);
  if (!tarvelo_model_save(h, 2, widths, acts, "xor.tarvelo", error, sizeof error)) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  again = tarvelo_model_load("xor.tarvelo", error, sizeof error);
  if (again == 0) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  for (i = 0; i < 4; ++i) {
    double y = 0.0, y_again = 1.0;
    if (!NN_Forward(h, &X[2 * i], 2, &y, 1) || !NN_Forward(again, &X[2 * i], 2, &y_again, 1)) return 1;
    printf("%g xor %g -> %.4f (loaded back: %.4f)\n", X[2 * i], X[2 * i + 1], y, y_again);
    if ((y > 0.5) == (T[i] > 0.5) && y == y_again) ++correct;
  }
  NN_Free(h);
  NN_Free(again);
  printf("%d of 4 right\n", correct);
  return correct == 4 ? 0 : 1;
}
