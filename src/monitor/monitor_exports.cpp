// The history exports. They cannot fail; a push that finds no memory to
// grow the history is dropped.
#include "../../include/tarvelo.h"
#include "mse_history.h"

using namespace tarvelo;

extern "C" {

void NN_MSE_Push(double v) {
  try {
    mse_history().push(v);
  } catch (...) {
  }
}

void NN_MSE_Clear(void) {
  try {
    mse_history().clear();
  } catch (...) {
  }
}

void NN_MSE_SetMaxPoints(int n) {
  try {
    mse_history().set_max_points(n);
  } catch (...) {
  }
}

void NN_MSE_SetAutoScale(int on, double min, double max) {
  try {
    mse_history().set_auto_scale(on != 0, min, max);
  } catch (...) {
  }
}

}  // extern "C"
