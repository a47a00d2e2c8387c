// Activation functions and the derivatives the backward pass uses.
#pragma once

#include <cstdint>

#include "kernels/kernel_sets.h"

namespace tarvelo {

enum Activation : std::int32_t {
  kSigmoid = 0,
  kRelu = 1,
  kTanh = 2,
  kLinear = 3,
  kBipolarSigmoid = 4,
};

// Maps any code outside 0..4 to Linear, as the exports store it.
inline std::int32_t normalized_activation(std::int32_t code) {
  return (code == kSigmoid || code == kRelu || code == kTanh || code == kBipolarSigmoid) ? code : kLinear;
}

// 1 / (1 + e^-z) in a form that overflows for no z.
inline double stable_sigmoid(double z) {
  if (z >= 0) {
    const double e = correctly_rounded_exp(-z);
    return 1.0 / (e + 1.0);
  }
  const double e = correctly_rounded_exp(z);
  return e / (e + 1.0);
}

inline double activate(std::int32_t act, double z) {
  switch (act) {
    case kSigmoid: return stable_sigmoid(z);
    case kRelu: return z > 0 ? z : 0.0;  // a NaN z gives 0
    case kTanh: return correctly_rounded_tanh(z);
    case kBipolarSigmoid: {
      const double s = stable_sigmoid(z);
      return (s + s) - 1.0;
    }
    default: return z;
  }
}

// Derivative of the activation, from the stored activation a and pre-activation z.
inline double activation_derivative(std::int32_t act, double z, double a) {
  switch (act) {
    case kSigmoid: return (1.0 - a) * a;
    case kRelu: return z > 0 ? 1.0 : 0.0;
    case kTanh: return 1.0 - a * a;
    case kBipolarSigmoid: return (1.0 - a * a) * 0.5;
    default: return 1.0;
  }
}

}  // namespace tarvelo
