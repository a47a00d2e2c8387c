/*
 * Demo host: loads the Tarvelo library at run time and fits sin(x) on
 * [-pi, pi] with a 1-24-24-1 network of Relu and Linear layers, printing the
 * mean error every few hundred epochs. It then saves the trained network to
 * a portable model file (tarvelo_model.h), loads it back as a new network,
 * prints a table of sin(x) beside both networks' outputs, and a fingerprint
 * of the trained weights' bits. Every activation computes the same bits on
 * every build, so libtarvelo.so and Tarvelo.dll print the same fingerprint
 * and write the same model file, which the Python package and the C#
 * binding load too.
 *
 * Exits with status 1 when the fit is poor (mean error 1e-4 or more) or the
 * restored network's outputs differ from the trained one's.
 *
 * usage: demo_host LIBRARY MODEL_FILE
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelo_loader.h"

static TarveloApi nn;
#define TARVELO_MODEL_API (&nn)
#include "tarvelo_model.h"

#define SAMPLES 64
#define HIDDEN 24
#define EPOCHS 4000
#define REPORT_EVERY 400
/* A smaller step for the last fifth of the epochs settles the fit. */
#define LEARNING_RATE 0.01
#define FINAL_LEARNING_RATE 0.002
#define FINAL_EPOCHS 800
#define GOOD_FIT 1e-4

#define LAYERS 3

static const double kPi = 3.14159265358979323846;

/* sin(x) for |x| <= pi with additions and multiplications only, so that the
 * targets have the same bits on every build (the C libraries' sin may
 * differ in the last bit, and so would everything trained on it). Folds x
 * into [-pi/2, pi/2], then sums the Taylor series to the 23rd power, whose
 * remainder there is below 1e-17. */
static double portable_sin(double x) {
  double term, sum, x2;
  int n;
  if (x > kPi / 2) x = kPi - x;
  if (x < -kPi / 2) x = -kPi - x;
  x2 = x * x;
  term = x;
  sum = x;
  for (n = 1; n <= 11; ++n) {
    term = -term * x2 / ((2.0 * n) * (2.0 * n + 1));
    sum += term;
  }
  return sum;
}

static const int kWidths[LAYERS + 1] = {1, HIDDEN, HIDDEN, 1};
static const int kActivations[LAYERS] = {1 /* Relu */, 1 /* Relu */, 3 /* Linear */};

/* A network of kWidths and kActivations whose initial weights come from
 * `seed`: drawn here with the library's own rule, so any host that draws
 * from the same seed starts from the same bits. Seed 1 gives the weights
 * the library itself gives a thread's first network. */
static int build_network(const TarveloApi *nn, uint32_t seed) {
  double weights[HIDDEN * HIDDEN], biases[HIDDEN] = {0};
  int layer;
  int h = nn->Create();
  for (layer = 0; layer < LAYERS; ++layer) {
    const int in = kWidths[layer], out = kWidths[layer + 1];
    tarvelo_draw_weights(&seed, in, out, kActivations[layer], weights);
    if (!nn->AddDense(h, in, out, kActivations[layer]) || !nn->SetWeights(h, layer, weights, in * out, biases, out))
      return 0;
  }
  return h;
}

/* FNV-1a over the bytes of every weight and bias, in layer order. */
static uint64_t weights_fingerprint(const TarveloApi *nn, int h) {
  uint64_t hash = 14695981039346656037u;
  int layer;
  for (layer = 0; layer < LAYERS; ++layer) {
    int n_w = kWidths[layer] * kWidths[layer + 1], n_b = kWidths[layer + 1], i;
    double *values = malloc(sizeof(double) * (n_w + n_b));
    if (values == NULL || !nn->GetWeights(h, layer, values, n_w, values + n_w, n_b)) {
      free(values);
      return 0;
    }
    for (i = 0; i < (int)sizeof(double) * (n_w + n_b); ++i) {
      hash ^= ((const unsigned char *)values)[i];
      hash *= 1099511628211u;
    }
    free(values);
  }
  return hash;
}

int main(int argc, char **argv) {
  char error[512];
  double u[SAMPLES], t[SAMPLES];
  double mse = 0.0;
  int i, epoch, trained, restored, identical = 1, matches = 1;

  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY MODEL_FILE\n", argv[0]);
    return 2;
  }
  if (!tarvelo_load(&nn, argv[1])) {
    fprintf(stderr, "cannot load the library: %s\n", nn.error);
    return 1;
  }
  /* The network sees u = x/pi in [-1, 1]. Samples come in a scrambled but
   * fixed order: per-sample SGD on sorted data would favour whatever comes
   * last in each epoch. */
  for (i = 0; i < SAMPLES; ++i) {
    int k = (i * 37) % SAMPLES;
    u[i] = -1.0 + 2.0 * k / (SAMPLES - 1);
    t[i] = portable_sin(kPi * u[i]);
  }

  trained = build_network(&nn, 1);
  if (trained == 0) return 1;
  nn.MSE_SetMaxPoints(EPOCHS);
  nn.MSE_Show(1);
  printf("Fitting sin(x) on [-pi, pi]: a 1-%d-%d-1 Relu network, %d samples, %d epochs\n", HIDDEN,
         HIDDEN, SAMPLES, EPOCHS);
  for (epoch = 1; epoch <= EPOCHS; ++epoch) {
    double lr = epoch <= EPOCHS - FINAL_EPOCHS ? LEARNING_RATE : FINAL_LEARNING_RATE;
    if (!nn.TrainBatch(trained, u, SAMPLES, 1, t, 1, lr, &mse)) return 1;
    nn.MSE_Push(mse);
    if (epoch == 1 || epoch % REPORT_EVERY == 0) printf("  epoch %4d  mean error %.3e\n", epoch, mse);
  }

  if (!tarvelo_model_save(trained, LAYERS, kWidths, kActivations, argv[2], error, sizeof error)) {
    fprintf(stderr, "cannot save the network: %s\n", error);
    return 1;
  }
  restored = tarvelo_model_load(argv[2], error, sizeof error);
  if (restored == 0) {
    fprintf(stderr, "cannot load the network back: %s\n", error);
    return 1;
  }
  printf("Saved the network to %s and loaded it back as network %d\n\n", argv[2], restored);
  printf("        x     sin(x)    trained   restored\n");
  for (i = 0; i < SAMPLES; i += 9) {
    double x = -kPi + 2.0 * kPi * i / (SAMPLES - 1), scaled = x / kPi, y1 = 0.0, y2 = 0.0;
    if (!nn.Forward(trained, &scaled, 1, &y1, 1) || !nn.Forward(restored, &scaled, 1, &y2, 1))
      return 1;
    if (memcmp(&y1, &y2, sizeof y1) != 0) identical = 0;
    if (fabs(y1 - portable_sin(x)) >= 0.005) matches = 0;
    printf("  %7.3f  %9.5f  %9.5f  %9.5f\n", x, portable_sin(x), y1, y2);
  }
  printf("\nFinal mean error %.3e (%s 1e-4); the trained column %s sin(x) to two decimals.\n", mse,
         mse < GOOD_FIT ? "below" : "NOT below", matches ? "matches" : "does NOT match");
  printf(identical ? "Both networks give identical outputs.\n"
                   : "The networks' outputs differ!\n");
  printf("Fingerprint of the trained weights (FNV-1a of their bits): %016llx\n",
         (unsigned long long)weights_fingerprint(&nn, trained));
  nn.Free(trained);
  nn.Free(restored);
  tarvelo_unload(&nn);
  return identical && mse < GOOD_FIT && matches ? 0 : 1;
}
