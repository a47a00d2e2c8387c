/* A C89 host of tarvelo.h, linked against the library: the header compiles
 * as C89 under -pedantic -Werror, and the one-byte results it declares
 * there read as the library returns them (1 on success, 0 on failure). */
#include <stdio.h>

#include "tarvelo.h"

static int failures = 0;

static void expect(TARVELO_BOOL result, int wanted, const char *call) {
  if (result != wanted) {
    printf("%s returned %d, not %d\n", call, (int)result, wanted);
    ++failures;
  }
}

int main(void) {
  double x[2], y[1], w[2], b[1];
  int h;
  x[0] = 1.0;
  x[1] = 2.0;
  w[0] = 0.5;
  w[1] = 0.25;
  b[0] = 1.0;
  y[0] = 0.0;
  if (sizeof(TARVELO_BOOL) != 1) {
    printf("the results are %u bytes wide, not one\n", (unsigned)sizeof(TARVELO_BOOL));
    return 1;
  }
  h = NN_Create();
  expect(NN_AddDense(h, 2, 1, NN_ACT_LINEAR), 1, "NN_AddDense");
  expect(NN_AddDense(h, 3, 1, NN_ACT_LINEAR), 0, "NN_AddDense of 3 inputs after a 1-wide layer");
  expect(NN_SetWeights(h, 0, w, 2, b, 1), 1, "NN_SetWeights");
  expect(NN_Forward(h, x, 2, y, 1), 1, "NN_Forward");
  expect(NN_Forward(h + 1000, x, 2, y, 1), 0, "NN_Forward of no network");
  if (y[0] != 2.0) {
    printf("NN_Forward computed %g, not 2\n", y[0]);
    ++failures;
  }
  NN_Free(h);
  if (failures == 0) printf("tarvelo.h works in C89\n");
  return failures == 0 ? 0 : 1;
}
