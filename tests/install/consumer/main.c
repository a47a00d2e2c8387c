/* Built against the installed header and library only. */
#include <stdio.h>
#include <tarvelo.h>

int main(void) {
  double x[2] = {1.0, 2.0}, y = 0.0, w[2] = {0.5, 0.25}, b = 1.0;
  int h = NN_Create();
  if (h != 1 || !NN_AddDense(h, 2, 1, NN_ACT_LINEAR) || !NN_SetWeights(h, 0, w, 2, &b, 1) ||
      !NN_Forward(h, x, 2, &y, 1) || y != 2.0) {
    printf("installed Tarvelo does not work\n");
    return 1;
  }
  NN_Free(h);
  printf("installed Tarvelo works: %g\n", y);
  return 0;
}
