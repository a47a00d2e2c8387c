/* Built against the installed headers and library only: a network built
 * through the exports, saved as a model file and loaded back. */
#include <stdio.h>
#include <tarvelo_model.h>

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
  printf("installed Tarvelo works: %g\n", y);
  return 0;
}
