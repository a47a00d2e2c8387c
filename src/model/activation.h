// Activation functions and the derivatives the backward pass uses.
//
// The codes and what is known of each come from contract/activations.csv
// through contract/generate.py; the math of each is ActivationKernel below.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "kernels/kernel_sets.h"

namespace tarvelo {

// What the table says of one activation code.
struct ActivationFacts {
  const char *name;  // as the Python binding spells it
  double gain;       // of the initial weights: uniform in [-s, s], s = sqrt(gain / max(in, 1))
  double lowest;     // of the outputs, for every z that is not NaN
  double highest;
};

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// BEGIN GENERATED: activations (contract/generate.py)
enum Activation : std::int32_t {
  kSigmoid = 0,
  kRelu = 1,
  kTanh = 2,
  kLinear = 3,
  kBipolarSigmoid = 4,
};

inline constexpr std::int32_t kActivationCount = 5;

inline constexpr ActivationFacts kActivationFacts[kActivationCount] = {
    {"sigmoid", 1.0, 0.0, 1.0},
    {"relu", 2.0, 0.0, kUnbounded},
    {"tanh", 1.0, -1.0, 1.0},
    {"linear", 1.0, -kUnbounded, kUnbounded},
    {"bipolar_sigmoid", 1.0, -1.0, 1.0},
};

// Calls f(std::integral_constant<std::int32_t, kAct>()) with the activation
// of `code`; kLinear and codes outside the table call it with kLinear.
// Always inlined, so that the caller compiles to its own switch and f's
// captures stay in registers.
template <typename F>
[[gnu::always_inline]] inline decltype(auto) with_activation(std::int32_t code, F &&f) {
  switch (code) {
    case kSigmoid: return f(std::integral_constant<std::int32_t, kSigmoid>());
    case kRelu: return f(std::integral_constant<std::int32_t, kRelu>());
    case kTanh: return f(std::integral_constant<std::int32_t, kTanh>());
    case kBipolarSigmoid: return f(std::integral_constant<std::int32_t, kBipolarSigmoid>());
    default: return f(std::integral_constant<std::int32_t, kLinear>());
  }
}
// END GENERATED: activations

// Maps any code outside the table to Linear, as the exports store it.
inline std::int32_t normalized_activation(std::int32_t code) {
  return (code >= 0 && code < kActivationCount) ? code : kLinear;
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

// The math of one activation: value(z), and derivative(z, a) from the
// pre-activation z and the stored activation a = value(z). A code of the
// table without its specialisation does not compile.
template <std::int32_t kAct>
struct ActivationKernel;

template <>
struct ActivationKernel<kSigmoid> {
  static double value(double z) { return stable_sigmoid(z); }
  static double derivative(double, double a) { return (1.0 - a) * a; }
};

template <>
struct ActivationKernel<kRelu> {
  static double value(double z) { return z > 0 ? z : 0.0; }  // a NaN z gives 0
  static double derivative(double z, double) { return z > 0 ? 1.0 : 0.0; }
};

template <>
struct ActivationKernel<kTanh> {
  static double value(double z) { return correctly_rounded_tanh(z); }
  static double derivative(double, double a) { return 1.0 - a * a; }
};

template <>
struct ActivationKernel<kLinear> {
  static double value(double z) { return z; }
  static double derivative(double, double) { return 1.0; }
};

template <>
struct ActivationKernel<kBipolarSigmoid> {
  static double value(double z) {
    const double s = stable_sigmoid(z);
    return (s + s) - 1.0;
  }
  static double derivative(double, double a) { return (1.0 - a * a) * 0.5; }
};

inline double activate(std::int32_t act, double z) {
  return with_activation(act, [z](auto kind) { return ActivationKernel<decltype(kind)::value>::value(z); });
}

// Derivative of the activation, from the stored activation a and pre-activation z.
inline double activation_derivative(std::int32_t act, double z, double a) {
  return with_activation(act, [z, a](auto kind) { return ActivationKernel<decltype(kind)::value>::derivative(z, a); });
}

}  // namespace tarvelo
