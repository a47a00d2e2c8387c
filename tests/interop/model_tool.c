/*
 * A C host of the model file, for the cross-language checks: the same
 * commands as the Python and C# model tools, built both linked against the
 * library and loading it at run time.
 *
 *   model_tool [--library LIBRARY] seed-save SEED PATH IN ACT:OUT [ACT:OUT ...]
 *       builds a network of those layers whose initial weights come from
 *       SEED (tarvelo_draw_weights) and saves it to PATH.
 *   model_tool [--library LIBRARY] load-forward PATH
 *       loads PATH and prints, for samples s = 0..4, the outputs' bits as
 *       16 hex digits each, the inputs being x[j] = (((s*7 + j*3) % 11) - 5) / 4.
 *   model_tool [--library LIBRARY] model-predict PATH
 *       opens PATH as a whole model (tarvelo_model_open) and prints, for the
 *       samples of load-forward, its predictions (transforms applied) in the
 *       same form, or "refused" for a sample the model refuses (its input
 *       transform takes it to an infinity), then one line "labels: " with
 *       the labels of outputs 0, 1, ... up to the first missing one,
 *       tab-separated (empty without any).
 *
 *   model_tool [--library LIBRARY] load-report PATH OPTIONS
 *       loads PATH with OPTIONS ("default" or "allow_non_finite") and prints
 *       its outcome as one line of contract/model_files/expected.tsv has it:
 *       "valid LAYERS DIGEST" (each layer as inputs-outputs:activation, or
 *       "none"; the FNV-1a of every weight's and bias's bits), or
 *       "refused PROBLEM<tab>OFFSET<tab>MESSAGE", MESSAGE being what follows
 *       "PATH: " and OFFSET "-" when it gives none.
 *
 * --library is required when built to load the library at run time.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(TARVELO_TOOL_LOADS_LIBRARY)
#include "tarvelo_loader.h"
static TarveloApi nn;
#define TARVELO_MODEL_API (&nn)
#define CALL(name) (nn.name)
#else
#define CALL(name) NN_##name
#endif
#include "tarvelo_model.h"

#define MAX_LAYERS 64

static int seed_save(int argc, char **argv) {
  int widths[MAX_LAYERS + 1], activations[MAX_LAYERS], count = argc - 3, k, h;
  uint32_t state;
  char error[512];
  if (argc < 4 || count > MAX_LAYERS) return 2;
  state = (uint32_t)strtoul(argv[0], NULL, 10);
  widths[0] = atoi(argv[2]);
  for (k = 0; k < count; ++k) {
    if (sscanf(argv[3 + k], "%d:%d", &activations[k], &widths[k + 1]) != 2) return 2;
  }
  h = CALL(Create)();
  for (k = 0; k < count; ++k) {
    const int in = widths[k], out = widths[k + 1];
    double *w = (double *)malloc(sizeof(double) * ((size_t)in * out + 1));
    double *b = (double *)calloc((size_t)out + 1, sizeof(double));
    int ok = w != NULL && b != NULL;
    if (ok) tarvelo_draw_weights(&state, in, out, activations[k], w);
    ok = ok && CALL(AddDense)(h, in, out, activations[k]) && CALL(SetWeights)(h, k, w, in * out, b, out);
    free(w);
    free(b);
    if (!ok) {
      fprintf(stderr, "cannot build layer %d\n", k);
      return 1;
    }
  }
  if (!tarvelo_model_save(h, count, widths, activations, argv[1], error, sizeof error)) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  CALL(Free)(h);
  return 0;
}

static int load_forward(const char *path) {
  char error[512];
  const int h = tarvelo_model_load(path, error, sizeof error);
  int n_in, n_out, s, j;
  double *x, *y;
  if (h == 0) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  n_in = CALL(InputSize)(h);
  n_out = CALL(OutputSize)(h);
  x = (double *)malloc(sizeof(double) * ((size_t)n_in + 1));
  y = (double *)malloc(sizeof(double) * ((size_t)n_out + 1));
  if (x == NULL || y == NULL) return 1;
  for (s = 0; s < 5; ++s) {
    for (j = 0; j < n_in; ++j) x[j] = (double)(((s * 7 + j * 3) % 11) - 5) / 4.0;
    if (!CALL(Forward)(h, x, n_in, y, n_out)) return 1;
    for (j = 0; j < n_out; ++j) {
      uint64_t bits;
      memcpy(&bits, &y[j], sizeof bits);
      printf(j == 0 ? "%08lx%08lx" : " %08lx%08lx", (unsigned long)(bits >> 32), (unsigned long)(bits & 0xFFFFFFFFu));
    }
    printf("\n");
  }
  free(x);
  free(y);
  CALL(Free)(h);
  return 0;
}

static int model_predict(const char *path) {
  char error[512];
  TarveloModel *model = tarvelo_model_open(path, error, sizeof error);
  int n_in, n_out, s, j, status = 0;
  double *x, *y;
  if (model == NULL) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  n_in = CALL(InputSize)(tarvelo_model_network(model));
  n_out = CALL(OutputSize)(tarvelo_model_network(model));
  x = (double *)malloc(sizeof(double) * ((size_t)n_in + 1));
  y = (double *)malloc(sizeof(double) * ((size_t)n_out + 1));
  for (s = 0; s < 5 && x != NULL && y != NULL && status == 0; ++s) {
    for (j = 0; j < n_in; ++j) x[j] = (double)(((s * 7 + j * 3) % 11) - 5) / 4.0;
    if (!tarvelo_model_predict(model, x, 1, y) && (n_in > 0 || n_out > 0)) {
      /* (A model without layers predicts nothing: an empty line a sample.) */
      printf("refused\n");
      continue;
    }
    for (j = 0; j < n_out; ++j) {
      uint64_t bits;
      memcpy(&bits, &y[j], sizeof bits);
      printf(j == 0 ? "%08lx%08lx" : " %08lx%08lx", (unsigned long)(bits >> 32), (unsigned long)(bits & 0xFFFFFFFFu));
    }
    printf("\n");
  }
  if (x == NULL || y == NULL) status = 1;
  if (status == 0) {
    const char *label;
    char key[32];
    printf("labels: ");
    for (j = 0;; ++j) {
      sprintf(key, "label.%d", j);
      label = tarvelo_model_meta(model, key);
      if (label == NULL) break;
      printf(j == 0 ? "%s" : "\t%s", label);
    }
    printf("\n");
  }
  free(x);
  free(y);
  tarvelo_model_close(model);
  return status;
}

/* FNV-1a (64-bit) of every weight's and bias's eight bytes, little-endian,
 * in layer order, as NN_GetWeights gives them back. */
static int weights_digest(int h, int count, const int *widths, uint64_t *digest) {
  int k;
  *digest = 14695981039346656037ull;
  for (k = 0; k < count; ++k) {
    const size_t weights = (size_t)widths[k] * (size_t)widths[k + 1], parameters = weights + (size_t)widths[k + 1];
    double *values = (double *)malloc(sizeof(double) * (parameters + 1));
    size_t i;
    int b;
    if (values == NULL || !CALL(GetWeights)(h, k, values, (int)weights, values + weights, widths[k + 1])) {
      free(values);
      return 0;
    }
    for (i = 0; i < parameters; ++i) {
      uint64_t bits;
      memcpy(&bits, &values[i], sizeof bits);
      for (b = 0; b < 8; ++b) *digest = (*digest ^ ((bits >> (8 * b)) & 0xFFu)) * 1099511628211ull;
    }
    free(values);
  }
  return 1;
}

static int load_report(const char *path, const char *options) {
  char error[1024];
  const size_t name = strlen(path);
  const char *message = error, *at;
  int h, count, k, *widths, *activations;
  uint64_t digest;
  if (strcmp(options, "default") != 0 && strcmp(options, "allow_non_finite") != 0) return 2;
  h = tarvelo_model_load_options(path, strcmp(options, "default") == 0 ? 0 : TARVELO_MODEL_ALLOW_NON_FINITE, error,
                                 sizeof error);
  if (h == 0) {
    size_t problem;
    if (strncmp(error, path, name) == 0 && strncmp(error + name, ": ", 2) == 0) message += name + 2;
    at = strstr(message, " at byte ");
    problem = strcspn(message, ":");
    if (at != NULL && (size_t)(at - message) < problem) {
      printf("refused %.*s\t%.*s\t%s\n", (int)(at - message), message, (int)strcspn(at + 9, ":"), at + 9, message);
    } else {
      printf("refused %.*s\t-\t%s\n", (int)problem, message, message);
    }
    return 0;
  }
  count = tarvelo_model_layers(path, 0, NULL, NULL, error, sizeof error);
  widths = (int *)malloc(sizeof(int) * ((size_t)(count < 0 ? 0 : count) + 1));
  activations = (int *)malloc(sizeof(int) * ((size_t)(count < 0 ? 0 : count) + 1));
  if (count < 0 || widths == NULL || activations == NULL ||
      tarvelo_model_layers(path, count, widths, activations, error, sizeof error) != count ||
      !weights_digest(h, count, widths, &digest)) {
    fprintf(stderr, "%s: loaded, but its layers or weights cannot be read back: %s\n", path, error);
    free(widths);
    free(activations);
    CALL(Free)(h);
    return 1;
  }
  printf("valid ");
  if (count == 0) printf("none");
  for (k = 0; k < count; ++k) printf(k == 0 ? "%d-%d:%d" : " %d-%d:%d", widths[k], widths[k + 1], activations[k]);
  printf(" %08lx%08lx\n", (unsigned long)(digest >> 32), (unsigned long)(digest & 0xFFFFFFFFu));
  free(widths);
  free(activations);
  CALL(Free)(h);
  return 0;
}

int main(int argc, char **argv) {
  int status;
  --argc, ++argv;
#if defined(TARVELO_TOOL_LOADS_LIBRARY)
  if (argc < 2 || strcmp(argv[0], "--library") != 0) {
    fprintf(stderr, "usage: model_tool --library LIBRARY COMMAND ...\n");
    return 2;
  }
  if (!tarvelo_load(&nn, argv[1])) {
    fprintf(stderr, "cannot load the library: %s\n", nn.error);
    return 2;
  }
  argc -= 2, argv += 2;
#endif
  if (argc >= 1 && strcmp(argv[0], "seed-save") == 0) {
    status = seed_save(argc - 1, argv + 1);
  } else if (argc == 2 && strcmp(argv[0], "load-forward") == 0) {
    status = load_forward(argv[1]);
  } else if (argc == 2 && strcmp(argv[0], "model-predict") == 0) {
    status = model_predict(argv[1]);
  } else if (argc == 3 && strcmp(argv[0], "load-report") == 0) {
    status = load_report(argv[1], argv[2]);
  } else {
    status = 2;
  }
  if (status == 2)
    fprintf(stderr,
            "usage: model_tool [--library LIBRARY] seed-save SEED PATH IN ACT:OUT ... | load-forward PATH"
            " | model-predict PATH | load-report PATH default|allow_non_finite\n");
#if defined(TARVELO_TOOL_LOADS_LIBRARY)
  tarvelo_unload(&nn);
#endif
  return status;
}
