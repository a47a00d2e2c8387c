/*
 * Demo host: loads the Tarvelo library at run time and fits sin(x) on
 * [-pi, pi] with a 1-24-24-1 network of Relu and Linear layers, printing the
 * mean error every few hundred epochs. It then saves the trained weights to
 * a file, restores them into a new network, prints a table of sin(x) beside
 * both networks' outputs, and a fingerprint of the trained weights' bits.
 * Relu and Linear layers compute the same bits on every build, so
 * libtarvelo.so and Tarvelo.dll print the same fingerprint.
 *
 * Exits with status 1 when the fit is poor (mean error 1e-4 or more) or the
 * restored network's outputs differ from the trained one's.
 *
 * usage: demo_host LIBRARY WEIGHTS_FILE
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelo_loader.h"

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
static const int kShape[LAYERS][3] = {
    {1, HIDDEN, 1 /* Relu */}, {HIDDEN, HIDDEN, 1 /* Relu */}, {HIDDEN, 1, 3 /* Linear */}};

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

static int build_network(const TarveloApi *nn) {
  int layer;
  int h = nn->Create();
  for (layer = 0; layer < LAYERS; ++layer)
    if (!nn->AddDense(h, kShape[layer][0], kShape[layer][1], kShape[layer][2])) return 0;
  return h;
}

/* Reads (save) or writes (restore) every layer's weights then biases, as
 * raw doubles, through `transfer`. */
typedef bool (*Transfer)(const TarveloApi *nn, int h, int layer, double *w, int n_w, double *b,
                         int n_b, FILE *file);

static bool save_layer(const TarveloApi *nn, int h, int layer, double *w, int n_w, double *b,
                       int n_b, FILE *file) {
  return nn->GetWeights(h, layer, w, n_w, b, n_b) &&
         fwrite(w, sizeof(double), n_w, file) == (size_t)n_w &&
         fwrite(b, sizeof(double), n_b, file) == (size_t)n_b;
}

static bool restore_layer(const TarveloApi *nn, int h, int layer, double *w, int n_w, double *b,
                          int n_b, FILE *file) {
  return fread(w, sizeof(double), n_w, file) == (size_t)n_w &&
         fread(b, sizeof(double), n_b, file) == (size_t)n_b &&
         nn->SetWeights(h, layer, w, n_w, b, n_b);
}

static bool transfer_weights(const TarveloApi *nn, int h, const char *path, const char *mode,
                             Transfer transfer) {
  FILE *file = fopen(path, mode);
  int layer;
  bool ok = file != NULL;
  for (layer = 0; ok && layer < LAYERS; ++layer) {
    int n_w = kShape[layer][0] * kShape[layer][1], n_b = kShape[layer][1];
    double *w = malloc(sizeof(double) * n_w), *b = malloc(sizeof(double) * n_b);
    ok = w && b && transfer(nn, h, layer, w, n_w, b, n_b, file);
    free(w);
    free(b);
  }
  if (file != NULL && fclose(file) != 0) ok = false;
  return ok;
}

/* FNV-1a over the bytes of every weight and bias, in layer order. */
static uint64_t weights_fingerprint(const TarveloApi *nn, int h) {
  uint64_t hash = 14695981039346656037u;
  int layer;
  for (layer = 0; layer < LAYERS; ++layer) {
    int n_w = kShape[layer][0] * kShape[layer][1], n_b = kShape[layer][1], i;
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
  TarveloApi nn;
  double u[SAMPLES], t[SAMPLES];
  double mse = 0.0;
  int i, epoch, trained, restored, identical = 1, matches = 1;

  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY WEIGHTS_FILE\n", argv[0]);
    return 2;
  }
  if (!tarvelo_load(&nn, argv[1])) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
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

  trained = build_network(&nn);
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

  if (!transfer_weights(&nn, trained, argv[2], "wb", save_layer)) {
    fprintf(stderr, "cannot save weights to %s\n", argv[2]);
    return 1;
  }
  restored = build_network(&nn);
  if (restored == 0 || !transfer_weights(&nn, restored, argv[2], "rb", restore_layer)) {
    fprintf(stderr, "cannot restore weights from %s\n", argv[2]);
    return 1;
  }
  printf("Saved the weights to %s and restored them into network %d\n\n", argv[2], restored);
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
