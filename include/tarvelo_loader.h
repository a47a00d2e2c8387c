/*
 * tarvelo_loader.h -- loads the Tarvelo library at run time, as a host
 * program does (LoadLibraryW and GetProcAddress on Windows, dlopen and
 * dlsym elsewhere), and resolves all sixteen exports by their undecorated
 * names. Header-only C99 and C++; on Linux link with -ldl (glibc before
 * 2.34).
 *
 *     TarveloApi nn;
 *     if (!tarvelo_load(&nn, "Tarvelo.dll")) {
 *       fprintf(stderr, "%s\n", nn.error);     (why it could not be loaded)
 *       return 1;
 *     }
 *     int h = nn.Create();
 *     ...
 *     tarvelo_unload(&nn);
 *
 * tarvelo_model.h reads and writes model files through a TarveloApi too.
 */
#ifndef TARVELO_LOADER_H
#define TARVELO_LOADER_H

#include <stdbool.h>
#include <stddef.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* Activation codes accepted by AddDense, with f(z): the same definitions as
 * tarvelo.h's, so a host may include both. */
/* BEGIN GENERATED: activations (contract/generate.py) */
#define NN_ACT_SIGMOID 0         /* 1 / (1 + e^-z) */
#define NN_ACT_RELU 1            /* max(z, 0) */
#define NN_ACT_TANH 2            /* tanh(z) */
#define NN_ACT_LINEAR 3          /* z */
#define NN_ACT_BIPOLAR_SIGMOID 4 /* 2 * sigmoid(z) - 1 */
/* The codes are 0 to NN_ACT_COUNT - 1; NN_AddDense stores any other as
 * NN_ACT_LINEAR. */
#define NN_ACT_COUNT 5
/* The gain of the initial weights NN_AddDense draws for a layer of this
 * activation code (see NN_AddDense). */
#define NN_ACT_GAIN(code) ((code) == NN_ACT_RELU ? 2.0 : 1.0)
/* END GENERATED: activations */

typedef struct TarveloApi {
  void *module;
  int (*Create)(void);
  void (*Free)(int h);
  bool (*AddDense)(int h, int in, int out, int act);
  int (*InputSize)(int h);
  int (*OutputSize)(int h);
  bool (*Forward)(int h, const double *x, int n_in, double *y, int n_out);
  bool (*TrainOne)(int h, const double *x, int n_in, const double *t, int n_out, double lr, double *mse_out);
  bool (*ForwardBatch)(int h, const double *X, int count, int n_in, double *Y, int n_out);
  bool (*TrainBatch)(int h, const double *X, int count, int n_in, const double *T, int n_out, double lr,
                     double *mean_mse_out);
  bool (*GetWeights)(int h, int L, double *w, int w_len, double *b, int b_len);
  bool (*SetWeights)(int h, int L, const double *w, int w_len, const double *b, int b_len);
  void (*MSE_Push)(double v);
  void (*MSE_Clear)(void);
  void (*MSE_SetMaxPoints)(int n);
  void (*MSE_SetAutoScale)(int on, double min, double max);
  void (*MSE_Show)(int show);
  /* Why the last tarvelo_load failed (the system's own message, or the
   * export that is missing); empty after a successful load. */
  char error[512];
} TarveloApi;

static void *tarvelo_symbol(void *module, const char *name) {
#if defined(_WIN32)
  return (void *)GetProcAddress((HMODULE)module, name);
#else
  return dlsym(module, name);
#endif
}

static void tarvelo_unload(TarveloApi *api) {
  if (api->module != NULL) {
#if defined(_WIN32)
    FreeLibrary((HMODULE)api->module);
#else
    dlclose(api->module);
#endif
  }
  api->module = NULL;
}

static void tarvelo_load_failed(TarveloApi *api, const char *path, const char *reason) {
  size_t used = 0;
  const char *pieces[3];
  size_t k;
  pieces[0] = path;
  pieces[1] = ": ";
  pieces[2] = reason;
  for (k = 0; k < 3; ++k) {
    const char *p = pieces[k];
    while (*p != '\0' && used + 1 < sizeof api->error) api->error[used++] = *p++;
  }
  api->error[used] = '\0';
}

/* Loads the library at `path` (UTF-8). Returns false, with api->module null
 * and the reason in api->error, when the library cannot be loaded or lacks
 * an export. */
static bool tarvelo_load(TarveloApi *api, const char *path) {
  size_t i;
  struct {
    const char *name;
    size_t offset;
  } exports[] = {
#define TARVELO_EXPORT(field) {"NN_" #field, offsetof(TarveloApi, field)}
      TARVELO_EXPORT(Create),           TARVELO_EXPORT(Free),
      TARVELO_EXPORT(AddDense),         TARVELO_EXPORT(InputSize),
      TARVELO_EXPORT(OutputSize),       TARVELO_EXPORT(Forward),
      TARVELO_EXPORT(TrainOne),         TARVELO_EXPORT(ForwardBatch),
      TARVELO_EXPORT(TrainBatch),       TARVELO_EXPORT(GetWeights),
      TARVELO_EXPORT(SetWeights),       TARVELO_EXPORT(MSE_Push),
      TARVELO_EXPORT(MSE_Clear),        TARVELO_EXPORT(MSE_SetMaxPoints),
      TARVELO_EXPORT(MSE_SetAutoScale), TARVELO_EXPORT(MSE_Show),
#undef TARVELO_EXPORT
  };
  api->module = NULL;
  api->error[0] = '\0';
  if (path == NULL) {
    tarvelo_load_failed(api, "(null)", "no library path given");
    return false;
  }
#if defined(_WIN32)
  {
    wchar_t wide[1024];
    char reason[400];
    DWORD code;
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1024) == 0) {
      tarvelo_load_failed(api, path, "the path is not UTF-8 or longer than 1023 characters");
      return false;
    }
    api->module = (void *)LoadLibraryW(wide);
    code = GetLastError();
    if (api->module == NULL) {
      if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, reason,
                         sizeof reason, NULL) == 0) {
        strcpy(reason, "LoadLibraryW failed");
      }
      /* FormatMessage ends its text with a line break. */
      for (i = strlen(reason); i > 0 && (reason[i - 1] == '\n' || reason[i - 1] == '\r'); --i) reason[i - 1] = '\0';
      tarvelo_load_failed(api, path, reason);
      return false;
    }
  }
#else
  api->module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (api->module == NULL) {
    const char *reason = dlerror();
    tarvelo_load_failed(api, path, reason != NULL ? reason : "dlopen failed");
    return false;
  }
#endif
  for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
    void *symbol = tarvelo_symbol(api->module, exports[i].name);
    if (symbol == NULL) {
      /* The reason is whole here; tarvelo_load_failed cuts the message to
       * api->error, however long the path. */
      static const char missing[] = "not a Tarvelo library: an export is missing (";
      char reason[sizeof missing + 32];
      const size_t name_length = strlen(exports[i].name);
      memcpy(reason, missing, sizeof missing - 1);
      memcpy(reason + sizeof missing - 1, exports[i].name, name_length);
      memcpy(reason + sizeof missing - 1 + name_length, ")", 2);
      tarvelo_unload(api);
      tarvelo_load_failed(api, path, reason);
      return false;
    }
    memcpy((char *)api + exports[i].offset, &symbol, sizeof symbol);
  }
  return true;
}

#endif /* TARVELO_LOADER_H */
