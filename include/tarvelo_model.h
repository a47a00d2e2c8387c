/*
 * tarvelo_model.h -- reads and writes Tarvelo's portable model file
 * (.tarvelo, laid out byte by byte in docs/model-file.md) from C and C++,
 * and draws seeded initial weights. Header-only: include it and call.
 *
 * The file is the one that the Python package (Network.save, Network.load)
 * and the C# binding (Tarvelo.Network.Save, Load) read and write too, byte
 * for byte the same, so a network trained in one host runs in another.
 *
 * Two ways to use it
 * ------------------
 * A host linked against the library just includes it:
 *
 *     #include "tarvelo_model.h"          (includes tarvelo.h)
 *
 * A host that loads the library at run time (tarvelo_loader.h) names its
 * TarveloApi before including it, and every call then goes through it:
 *
 *     #include "tarvelo_loader.h"
 *     static TarveloApi nn;
 *     #define TARVELO_MODEL_API (&nn)
 *     #include "tarvelo_model.h"
 *
 * Everything here is plain C99 and C++, with POSIX's stat, open, fsync and
 * rename for files (the wide-character calls and MoveFileExW on Windows);
 * nothing is allocated beyond what a call frees before it returns. Paths
 * are UTF-8 (wide on Windows).
 * sqrt comes from <math.h>: on Linux link with -lm if tarvelo_draw_weights
 * is used.
 *
 * Errors
 * ------
 * Functions that can fail take a buffer `error` of `error_size` bytes (both
 * may be null/0) and write there, on failure, a message cut to the buffer
 * that names the file, what is wrong and where, e.g.
 *   "model.tarvelo: truncated at byte 188: layer 2's parameters need 24
 *    bytes, 16 remain before the checksum".
 * A file refused for its contents always reads
 *   "<file>: <problem> at byte <offset>: <detail>"
 * in the same words as the Python and C# readers; docs/model-file.md ("What
 * a reader checks") lists every problem, its offset and its detail, and
 * contract/model_files/ holds a file for each. A directory, a device or a
 * pipe is refused before anything is read:
 *   "<path>: not a regular file: a directory, a device or a pipe holds no
 *    model".
 * On success the buffer holds an empty string.
 */
#ifndef TARVELO_MODEL_H
#define TARVELO_MODEL_H

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#if defined(TARVELO_MODEL_API)
#define TARVELO_MODEL_CALL(name) ((TARVELO_MODEL_API)->name)
#else
#include "tarvelo.h"
#define TARVELO_MODEL_CALL(name) NN_##name
#endif

#if defined(_MSC_VER) && !defined(__cplusplus)
#define TARVELO_MODEL_FN static __inline
#else
#define TARVELO_MODEL_FN static inline
#endif

/* The format this header reads and writes. */
#define TARVELO_MODEL_FORMAT_VERSION 1u
/* Option for tarvelo_model_load_options and tarvelo_model_load_bytes:
 * accept NaN and infinite weights and biases instead of refusing them. */
#define TARVELO_MODEL_ALLOW_NON_FINITE 1u

/* ---- what a host calls -------------------------------------------------- */

/* Draws the initial weights of a layer from the generator state `*state`,
 * exactly as the library draws them: `outputs`*`inputs` weights, row-major
 * by output (the layout of NN_SetWeights), uniform on [-scale, scale] with
 * scale = sqrt(gain / max(inputs, 1)), gain 2 for Relu (code 1) and 1
 * otherwise. Advances `*state` by one step per weight, so the next layer
 * continues the sequence. A state of 1 gives the weights that the library
 * gives a thread's first network; the biases of a new layer are 0.
 * `weights` must hold outputs*inputs doubles; negative widths draw
 * nothing. Python's Network(seed=) and C#'s new Network(seed) draw the same
 * bits from the same state. */
TARVELO_MODEL_FN void tarvelo_draw_weights(uint32_t *state, int inputs, int outputs, int activation, double *weights);

/* Reads the model file at `path` and builds it as a new network: returns
 * its handle, or 0 with a message in `error`. Refuses (0, no network left
 * behind) anything but a regular file, a file that is not a valid model
 * file, and one whose weights and biases are not all finite. It allocates
 * no more than the file's size before the file passed every check. */
TARVELO_MODEL_FN int tarvelo_model_load(const char *path, char *error, size_t error_size);

/* As tarvelo_model_load; `options` may be TARVELO_MODEL_ALLOW_NON_FINITE. */
TARVELO_MODEL_FN int tarvelo_model_load_options(const char *path, unsigned options, char *error, size_t error_size);

/* As tarvelo_model_load_options, from `size` bytes in memory; messages
 * name them "model". */
TARVELO_MODEL_FN int tarvelo_model_load_bytes(const void *bytes, size_t size, unsigned options, char *error,
                                              size_t error_size);

/* The shape of the model file at `path`, without building it: returns its
 * layer count L, or -1 with a message (the words of tarvelo_model_load;
 * non-finite values are not looked at). Writes, for the first
 * min(L, capacity) layers, their widths (widths[0] the inputs, widths[k+1]
 * layer k's outputs) and activation codes; `widths` needs capacity + 1
 * entries. Call with capacity 0 (and null arrays) to learn L first. These
 * are exactly the arguments tarvelo_model_save takes back. */
TARVELO_MODEL_FN int tarvelo_model_layers(const char *path, int capacity, int *widths, int *activations, char *error,
                                          size_t error_size);

/* Writes the network `handle` to `path`: returns 1, or 0 with a message.
 * The library cannot report activations, so the host gives the shape it
 * built: `layer_count` layers, `widths` (layer_count + 1 entries: the
 * inputs, then each layer's outputs) and `activations` (layer_count codes;
 * a code outside 0-4 is written as 3, Linear, which is what the library
 * stored). Every layer's weights are read with NN_GetWeights, which also
 * checks each layer's shape.
 * The whole file is built in memory, written to a new file beside `path`
 * ("<path>.tmp-<process>-<number>"), flushed to the disk (fsync; _commit on
 * Windows) and only then renamed over `path` (rename; MoveFileExW with
 * MOVEFILE_REPLACE_EXISTING on Windows). A refused save writes nothing; a
 * save that fails on the way (a full disk, a size limit, a read-only
 * folder, a folder at `path`) removes the new file and leaves a previous
 * file at `path` byte for byte as it was: "<path>: writing it failed (disk
 * full?); the previous file is unchanged". A replaced file keeps its
 * permissions (POSIX). */
TARVELO_MODEL_FN int tarvelo_model_save(int handle, int layer_count, const int *widths, const int *activations,
                                        const char *path, char *error, size_t error_size);

/* The CRC-32 (zlib's: reflected polynomial 0xEDB88320) of `size` bytes;
 * "123456789" gives 0xCBF43926. Every model file ends with the CRC-32 of
 * the bytes before it. */
TARVELO_MODEL_FN uint32_t tarvelo_model_crc32(const void *bytes, size_t size);

/* ---- implementation ------------------------------------------------------ */

#define TARVELO_MODEL_HEADER_SIZE 16u
#define TARVELO_MODEL_CHECKSUM_SIZE 4u
#define TARVELO_MODEL_INT_MAX 2147483647u
/* A message assembled from pieces, cut to the caller's buffer: no printf,
 * whose handling of 64-bit sizes differs between C runtimes. */
typedef struct TarveloModelMessage {
  char *text;
  size_t size, used;
} TarveloModelMessage;

TARVELO_MODEL_FN void tarvelo_detail_text(TarveloModelMessage *m, const char *piece) {
  if (m->text == NULL || m->size == 0) return;
  while (*piece != '\0' && m->used + 1 < m->size) m->text[m->used++] = *piece++;
  m->text[m->used] = '\0';
}

TARVELO_MODEL_FN void tarvelo_detail_number(TarveloModelMessage *m, uint64_t value) {
  char digits[21];
  int at = 20;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  tarvelo_detail_text(m, digits + at);
}

TARVELO_MODEL_FN void tarvelo_detail_hex32(TarveloModelMessage *m, uint32_t value) {
  char digits[11] = "0x";
  int k;
  for (k = 0; k < 8; ++k) digits[2 + k] = "0123456789ABCDEF"[(value >> (28 - 4 * k)) & 0xF];
  digits[10] = '\0';
  tarvelo_detail_text(m, digits);
}

TARVELO_MODEL_FN TarveloModelMessage tarvelo_detail_message(char *error, size_t error_size) {
  TarveloModelMessage m;
  m.text = error;
  m.size = error_size;
  m.used = 0;
  if (error != NULL && error_size > 0) error[0] = '\0';
  return m;
}

/* "<name>: <what> at byte <offset>" -- the start of most refusals. */
TARVELO_MODEL_FN void tarvelo_detail_where(TarveloModelMessage *m, const char *name, const char *what,
                                           uint64_t offset) {
  tarvelo_detail_text(m, name);
  tarvelo_detail_text(m, ": ");
  tarvelo_detail_text(m, what);
  tarvelo_detail_text(m, " at byte ");
  tarvelo_detail_number(m, offset);
}

TARVELO_MODEL_FN uint32_t tarvelo_model_crc32(const void *bytes, size_t size) {
  const unsigned char *p = (const unsigned char *)bytes;
  uint32_t crc = 0xFFFFFFFFu;
  while (size-- > 0) {
    int k;
    crc ^= *p++;
    for (k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TARVELO_MODEL_FN uint32_t tarvelo_detail_u32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

TARVELO_MODEL_FN void tarvelo_detail_put_u32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

/* Doubles travel as their bits, little-endian, whatever the host's order. */
TARVELO_MODEL_FN double tarvelo_detail_f64(const unsigned char *p) {
  uint64_t bits = 0;
  double value;
  int k;
  for (k = 7; k >= 0; --k) bits = bits << 8 | p[k];
  memcpy(&value, &bits, sizeof value);
  return value;
}

TARVELO_MODEL_FN void tarvelo_detail_put_f64(unsigned char *p, double value) {
  uint64_t bits;
  int k;
  memcpy(&bits, &value, sizeof bits);
  for (k = 0; k < 8; ++k) p[k] = (unsigned char)(bits >> (8 * k));
}

TARVELO_MODEL_FN int tarvelo_detail_finite(const unsigned char *p) {
  /* The exponent's eleven bits all set: an infinity or a NaN. */
  return !((p[7] & 0x7F) == 0x7F && (p[6] & 0xF0) == 0xF0);
}

/* "<name>: <problem> at byte <offset>: " -- the start of every refusal of
 * the file's contents (docs/model-file.md, "What a reader checks"). */
TARVELO_MODEL_FN void tarvelo_detail_refuse(TarveloModelMessage *m, const char *name, const char *problem,
                                            uint64_t offset) {
  tarvelo_detail_where(m, name, problem, offset);
  tarvelo_detail_text(m, ": ");
}

TARVELO_MODEL_FN void tarvelo_detail_layer(TarveloModelMessage *m, uint64_t k) {
  tarvelo_detail_text(m, "layer ");
  tarvelo_detail_number(m, k);
}

/* Which non-finite value the eight bytes at `p` hold. */
TARVELO_MODEL_FN const char *tarvelo_detail_non_finite_name(const unsigned char *p) {
  const int mantissa = (p[6] & 0x0F) != 0 || p[5] != 0 || p[4] != 0 || p[3] != 0 || p[2] != 0 || p[1] != 0 || p[0] != 0;
  if (mantissa) return "NaN";
  return (p[7] & 0x80) != 0 ? "-infinity" : "+infinity";
}

/* Checks `size` bytes as a model file, in the order of docs/model-file.md.
 * Returns 1 and the layer count and the largest layer's parameter count,
 * or 0 with a message. Reads nothing beyond `size` and allocates nothing. */
TARVELO_MODEL_FN int tarvelo_detail_check(const unsigned char *bytes, size_t size, unsigned options, const char *name,
                                          TarveloModelMessage *m, uint32_t *layer_count, uint64_t *largest_layer) {
  static const unsigned char magic[8] = {'T', 'A', 'R', 'V', 'E', 'L', 'O', 0};
  uint64_t offset, k, count, stored, computed;
  if (size < TARVELO_MODEL_HEADER_SIZE + TARVELO_MODEL_CHECKSUM_SIZE) {
    tarvelo_detail_refuse(m, name, "truncated", size);
    tarvelo_detail_text(m, "a model file has at least 20 bytes, this one has ");
    tarvelo_detail_number(m, size);
    return 0;
  }
  for (k = 0; k < sizeof magic; ++k) {
    if (bytes[k] != magic[k]) {
      tarvelo_detail_refuse(m, name, "not a Tarvelo model file", k);
      tarvelo_detail_text(m, "its first 8 bytes are not TARVELO and a zero byte");
      return 0;
    }
  }
  if (tarvelo_detail_u32(bytes + 8) != TARVELO_MODEL_FORMAT_VERSION) {
    tarvelo_detail_refuse(m, name, "unknown format version", 8);
    tarvelo_detail_text(m, "version ");
    tarvelo_detail_number(m, tarvelo_detail_u32(bytes + 8));
    tarvelo_detail_text(m, ", this reader reads version 1");
    return 0;
  }
  count = tarvelo_detail_u32(bytes + 12);
  offset = TARVELO_MODEL_HEADER_SIZE;
  /* At most 12 * (2^32 - 1) + 4: no overflow in 64 bits. */
  if (count * 12 + TARVELO_MODEL_CHECKSUM_SIZE > size - offset) {
    tarvelo_detail_refuse(m, name, "truncated", offset);
    tarvelo_detail_text(m, "the table of ");
    tarvelo_detail_number(m, count);
    tarvelo_detail_text(m, " layers and the checksum need ");
    tarvelo_detail_number(m, count * 12 + TARVELO_MODEL_CHECKSUM_SIZE);
    tarvelo_detail_text(m, " bytes, ");
    tarvelo_detail_number(m, size - offset);
    tarvelo_detail_text(m, " remain");
    return 0;
  }
  offset += count * 12;
  *largest_layer = 0;
  /* Each layer's widths, then its parameters placed before the checksum:
   * every size is compared with what remains before anything relies on it. */
  for (k = 0; k < count; ++k) {
    const uint64_t at = TARVELO_MODEL_HEADER_SIZE + 12 * k;
    const uint64_t inputs = tarvelo_detail_u32(bytes + at), outputs = tarvelo_detail_u32(bytes + at + 4);
    uint64_t parameters, remaining;
    if (inputs > TARVELO_MODEL_INT_MAX || outputs > TARVELO_MODEL_INT_MAX) {
      const int which = inputs > TARVELO_MODEL_INT_MAX;
      tarvelo_detail_refuse(m, name, "too large", which ? at : at + 4);
      tarvelo_detail_layer(m, k);
      tarvelo_detail_text(m, " has ");
      tarvelo_detail_number(m, which ? inputs : outputs);
      tarvelo_detail_text(m, which ? " inputs, at most 2147483647" : " outputs, at most 2147483647");
      return 0;
    }
    if (inputs * outputs > TARVELO_MODEL_INT_MAX) {
      tarvelo_detail_refuse(m, name, "too large", at);
      tarvelo_detail_layer(m, k);
      tarvelo_detail_text(m, " is ");
      tarvelo_detail_number(m, inputs);
      tarvelo_detail_text(m, "x");
      tarvelo_detail_number(m, outputs);
      tarvelo_detail_text(m, ", ");
      tarvelo_detail_number(m, inputs * outputs);
      tarvelo_detail_text(m, " weights, at most 2147483647");
      return 0;
    }
    parameters = inputs * outputs + outputs;
    remaining = size - offset - TARVELO_MODEL_CHECKSUM_SIZE;
    if (parameters * 8 > remaining) {
      tarvelo_detail_refuse(m, name, "truncated", offset);
      tarvelo_detail_layer(m, k);
      tarvelo_detail_text(m, "'s parameters need ");
      tarvelo_detail_number(m, parameters * 8);
      tarvelo_detail_text(m, " bytes, ");
      tarvelo_detail_number(m, remaining);
      tarvelo_detail_text(m, " remain before the checksum");
      return 0;
    }
    offset += parameters * 8;
    if (parameters > *largest_layer) *largest_layer = parameters;
  }
  if (offset + TARVELO_MODEL_CHECKSUM_SIZE != size) {
    const uint64_t after = size - offset - TARVELO_MODEL_CHECKSUM_SIZE;
    tarvelo_detail_refuse(m, name, "overlong", offset + TARVELO_MODEL_CHECKSUM_SIZE);
    tarvelo_detail_number(m, after);
    tarvelo_detail_text(m, after == 1 ? " byte follows the checksum" : " bytes follow the checksum");
    return 0;
  }
  stored = tarvelo_detail_u32(bytes + offset);
  computed = tarvelo_model_crc32(bytes, (size_t)offset);
  if (stored != computed) {
    tarvelo_detail_refuse(m, name, "bad checksum", offset);
    tarvelo_detail_text(m, "the file says ");
    tarvelo_detail_hex32(m, (uint32_t)stored);
    tarvelo_detail_text(m, ", its bytes give ");
    tarvelo_detail_hex32(m, (uint32_t)computed);
    return 0;
  }
  /* Every layer's activation and fit before any value: a file whose layers
   * do not fit is reported for that, whatever its values hold. */
  for (k = 0; k < count; ++k) {
    const uint64_t at = TARVELO_MODEL_HEADER_SIZE + 12 * k;
    const uint64_t activation = tarvelo_detail_u32(bytes + at + 8);
    if (activation >= NN_ACT_COUNT) {
      tarvelo_detail_refuse(m, name, "unknown activation", at + 8);
      tarvelo_detail_layer(m, k);
      tarvelo_detail_text(m, " has activation code ");
      tarvelo_detail_number(m, activation);
      tarvelo_detail_text(m, ", the codes are 0 to ");
      tarvelo_detail_number(m, NN_ACT_COUNT - 1);
      return 0;
    }
    if (k > 0 && tarvelo_detail_u32(bytes + at) != tarvelo_detail_u32(bytes + at - 12 + 4)) {
      tarvelo_detail_refuse(m, name, "does not fit", at);
      tarvelo_detail_layer(m, k);
      tarvelo_detail_text(m, " takes ");
      tarvelo_detail_number(m, tarvelo_detail_u32(bytes + at));
      tarvelo_detail_text(m, " inputs, ");
      tarvelo_detail_layer(m, k - 1);
      tarvelo_detail_text(m, " gives ");
      tarvelo_detail_number(m, tarvelo_detail_u32(bytes + at - 12 + 4));
      tarvelo_detail_text(m, " outputs");
      return 0;
    }
  }
  offset = TARVELO_MODEL_HEADER_SIZE + count * 12;
  for (k = 0; k < count && (options & TARVELO_MODEL_ALLOW_NON_FINITE) == 0; ++k) {
    const uint64_t at = TARVELO_MODEL_HEADER_SIZE + 12 * k;
    const uint64_t inputs = tarvelo_detail_u32(bytes + at), outputs = tarvelo_detail_u32(bytes + at + 4);
    uint64_t i;
    for (i = 0; i < inputs * outputs + outputs; ++i, offset += 8) {
      if (!tarvelo_detail_finite(bytes + offset)) {
        tarvelo_detail_refuse(m, name, "non-finite weight", offset);
        tarvelo_detail_layer(m, k);
        if (i < inputs * outputs) {
          /* Row-major by output: weight i*inputs + j joins input j to output i. */
          tarvelo_detail_text(m, "'s weight [");
          tarvelo_detail_number(m, i / inputs);
          tarvelo_detail_text(m, ", ");
          tarvelo_detail_number(m, i % inputs);
          tarvelo_detail_text(m, "] is ");
        } else {
          tarvelo_detail_text(m, "'s bias ");
          tarvelo_detail_number(m, i - inputs * outputs);
          tarvelo_detail_text(m, " is ");
        }
        tarvelo_detail_text(m, tarvelo_detail_non_finite_name(bytes + offset));
        return 0;
      }
    }
  }
  *layer_count = (uint32_t)count;
  return 1;
}

TARVELO_MODEL_FN int tarvelo_detail_build(const unsigned char *bytes, size_t size, unsigned options, const char *name,
                                          TarveloModelMessage *m) {
  uint32_t count = 0, k;
  uint64_t largest = 0, offset;
  double *scratch;
  int handle;
  if (bytes == NULL && size > 0) {
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": no bytes given");
    return 0;
  }
  if (!tarvelo_detail_check(bytes, size, options, name, m, &count, &largest)) return 0;
  /* The largest layer's parameters fit in the file, so this allocates less
   * than the file's own size. */
  scratch = (double *)malloc((size_t)(largest > 0 ? largest : 1) * sizeof(double));
  if (scratch == NULL) {
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": out of memory");
    return 0;
  }
  handle = TARVELO_MODEL_CALL(Create)();
  if (handle == 0) {
    free(scratch);
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": the library could not create a network (NN_Create returned 0)");
    return 0;
  }
  offset = TARVELO_MODEL_HEADER_SIZE + (uint64_t)count * 12;
  for (k = 0; k < count; ++k) {
    const unsigned char *entry = bytes + TARVELO_MODEL_HEADER_SIZE + 12 * (uint64_t)k;
    const int inputs = (int)tarvelo_detail_u32(entry), outputs = (int)tarvelo_detail_u32(entry + 4);
    const int activation = (int)tarvelo_detail_u32(entry + 8);
    const uint64_t parameters = (uint64_t)inputs * (uint64_t)outputs + (uint64_t)outputs;
    uint64_t i;
    for (i = 0; i < parameters; ++i, offset += 8) scratch[i] = tarvelo_detail_f64(bytes + offset);
    if (!TARVELO_MODEL_CALL(AddDense)(handle, inputs, outputs, activation) ||
        !TARVELO_MODEL_CALL(SetWeights)(handle, (int)k, scratch, inputs * outputs, scratch + (size_t)inputs * outputs,
                                        outputs)) {
      TARVELO_MODEL_CALL(Free)(handle);
      free(scratch);
      tarvelo_detail_text(m, name);
      tarvelo_detail_text(m, ": the library refused layer ");
      tarvelo_detail_number(m, k);
      tarvelo_detail_text(m, " (out of memory?)");
      return 0;
    }
  }
  free(scratch);
  return handle;
}

/* Paths are UTF-8; Windows' narrow file functions would take them in the
 * ANSI code page instead, so there they go through the wide ones. */
#if defined(_WIN32)
/* `path` as a wide string with room for `extra` more characters, or null. */
TARVELO_MODEL_FN wchar_t *tarvelo_detail_wide(const char *path, size_t extra) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, path, -1, NULL, 0);
  wchar_t *wide;
  if (length <= 0) return NULL;
  wide = (wchar_t *)malloc(((size_t)length + extra) * sizeof(wchar_t));
  if (wide != NULL && MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, length) != length) {
    free(wide);
    return NULL;
  }
  return wide;
}
#endif

TARVELO_MODEL_FN void tarvelo_detail_cannot_open(TarveloModelMessage *m, const char *path) {
  tarvelo_detail_text(m, path);
  tarvelo_detail_text(m, ": cannot open it for reading");
}

/* The whole file at `path` in memory: at most its size is allocated. A
 * directory, a device or a pipe is refused before anything is read: their
 * "size" means nothing (a directory's reads as 2^63 - 1 on some systems),
 * and a pipe would block. */
TARVELO_MODEL_FN unsigned char *tarvelo_detail_read_file(const char *path, size_t *size, TarveloModelMessage *m) {
  FILE *file;
  unsigned char *bytes;
  unsigned long long length;
#if defined(_WIN32)
  struct _stat64 status;
  wchar_t *wide = tarvelo_detail_wide(path, 0);
  if (wide == NULL || _wstat64(wide, &status) != 0) {
    free(wide);
    tarvelo_detail_cannot_open(m, path);
    return NULL;
  }
  file = (status.st_mode & _S_IFMT) == _S_IFREG ? _wfopen(wide, L"rb") : NULL;
  free(wide);
  if ((status.st_mode & _S_IFMT) != _S_IFREG) {
#else
  struct stat status;
  if (stat(path, &status) != 0) {
    tarvelo_detail_cannot_open(m, path);
    return NULL;
  }
  file = S_ISREG(status.st_mode) ? fopen(path, "rb") : NULL;
  if (!S_ISREG(status.st_mode)) {
#endif
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": not a regular file: a directory, a device or a pipe holds no model");
    return NULL;
  }
  if (file == NULL) {
    tarvelo_detail_cannot_open(m, path);
    return NULL;
  }
  length = (unsigned long long)status.st_size;
  if (status.st_size < 0 || length > (size_t)-1) {
    fclose(file);
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": too large for this machine's memory");
    return NULL;
  }
  bytes = (unsigned char *)malloc(length > 0 ? (size_t)length : 1);
  if (bytes == NULL) {
    fclose(file);
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": out of memory reading ");
    tarvelo_detail_number(m, (uint64_t)length);
    tarvelo_detail_text(m, " bytes");
    return NULL;
  }
  if (fread(bytes, 1, (size_t)length, file) != (size_t)length || fgetc(file) != EOF) {
    fclose(file);
    free(bytes);
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": cannot read it (it changed while being read?)");
    return NULL;
  }
  fclose(file);
  *size = (size_t)length;
  return bytes;
}

TARVELO_MODEL_FN int tarvelo_model_load_bytes(const void *bytes, size_t size, unsigned options, char *error,
                                              size_t error_size) {
  TarveloModelMessage m = tarvelo_detail_message(error, error_size);
  return tarvelo_detail_build((const unsigned char *)bytes, size, options, "model", &m);
}

TARVELO_MODEL_FN int tarvelo_model_load_options(const char *path, unsigned options, char *error, size_t error_size) {
  TarveloModelMessage m = tarvelo_detail_message(error, error_size);
  size_t size = 0;
  unsigned char *bytes;
  int handle;
  if (path == NULL) {
    tarvelo_detail_text(&m, "no path given");
    return 0;
  }
  bytes = tarvelo_detail_read_file(path, &size, &m);
  if (bytes == NULL) return 0;
  handle = tarvelo_detail_build(bytes, size, options, path, &m);
  free(bytes);
  return handle;
}

TARVELO_MODEL_FN int tarvelo_model_load(const char *path, char *error, size_t error_size) {
  return tarvelo_model_load_options(path, 0, error, error_size);
}

TARVELO_MODEL_FN int tarvelo_model_layers(const char *path, int capacity, int *widths, int *activations, char *error,
                                          size_t error_size) {
  TarveloModelMessage m = tarvelo_detail_message(error, error_size);
  size_t size = 0;
  unsigned char *bytes;
  uint32_t count = 0, k;
  uint64_t largest = 0;
  if (path == NULL || capacity < 0 || (capacity > 0 && (widths == NULL || activations == NULL))) {
    tarvelo_detail_text(&m, "tarvelo_model_layers: no path, or a capacity without arrays");
    return -1;
  }
  bytes = tarvelo_detail_read_file(path, &size, &m);
  if (bytes == NULL) return -1;
  if (!tarvelo_detail_check(bytes, size, TARVELO_MODEL_ALLOW_NON_FINITE, path, &m, &count, &largest)) {
    free(bytes);
    return -1;
  }
  for (k = 0; k < count && k < (uint32_t)capacity; ++k) {
    const unsigned char *entry = bytes + TARVELO_MODEL_HEADER_SIZE + 12 * (size_t)k;
    if (k == 0) widths[0] = (int)tarvelo_detail_u32(entry);
    widths[k + 1] = (int)tarvelo_detail_u32(entry + 4);
    activations[k] = (int)tarvelo_detail_u32(entry + 8);
  }
  free(bytes);
  /* A file's layer count always fits an int: each layer takes 12 bytes. */
  return count > TARVELO_MODEL_INT_MAX ? -1 : (int)count;
}

/* Writes `size` bytes to `path` through a new file in the same folder,
 * flushed to the disk and then renamed over `path`: whatever fails on the
 * way, the previous file stays byte for byte as it was, and the new one is
 * removed again. Returns 1, or 0 with a message. */
TARVELO_MODEL_FN int tarvelo_detail_write_file(const char *path, const unsigned char *bytes, size_t size,
                                               TarveloModelMessage *m) {
  /* A name no other save uses now: the process, and an address on this
   * call's own stack (threads' stacks differ), counted up while O_EXCL finds
   * the name taken. */
  static const char write_failed[] = ": writing it failed (disk full?); the previous file is unchanged";
  const char *failure = NULL;
  int attempt, file = -1;
  const uint64_t unique = (uint64_t)(uintptr_t)&attempt;
#if defined(_WIN32)
  wchar_t *target = tarvelo_detail_wide(path, 0), *temporary = tarvelo_detail_wide(path, 48);
  size_t end = 0;
  if (target == NULL || temporary == NULL) {
    free(target);
    free(temporary);
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": the path is not UTF-8, or out of memory");
    return 0;
  }
  while (temporary[end] != 0) ++end;
  for (attempt = 0; attempt < 100 && file < 0; ++attempt) {
    char suffix[48];
    TarveloModelMessage name = tarvelo_detail_message(suffix, sizeof suffix);
    size_t k;
    tarvelo_detail_text(&name, ".tmp-");
    tarvelo_detail_number(&name, GetCurrentProcessId());
    tarvelo_detail_text(&name, "-");
    tarvelo_detail_number(&name, unique + (uint64_t)attempt);
    for (k = 0; k <= name.used; ++k) temporary[end + k] = (wchar_t)suffix[k];
    file = _wopen(temporary, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (file < 0 && errno != EEXIST) break;
  }
  if (file >= 0) {
    size_t done = 0;
    while (done < size) {
      const unsigned piece = size - done > 0x40000000u ? 0x40000000u : (unsigned)(size - done);
      const int wrote = _write(file, bytes + done, piece);
      if (wrote <= 0) break;
      done += (size_t)wrote;
    }
    if (done < size || _commit(file) != 0) failure = write_failed;
    if (_close(file) != 0) failure = write_failed;
    if (failure == NULL && !MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      failure = ": cannot replace it (a folder, read-only or in use?); the previous file is unchanged";
    if (failure != NULL) _wunlink(temporary);
  }
  free(target);
  free(temporary);
#else
  const size_t length = strlen(path);
  char *temporary = (char *)malloc(length + 48);
  struct stat previous;
  if (temporary == NULL) {
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": out of memory");
    return 0;
  }
  for (attempt = 0; attempt < 100 && file < 0; ++attempt) {
    TarveloModelMessage name = tarvelo_detail_message(temporary, length + 48);
    tarvelo_detail_text(&name, path);
    tarvelo_detail_text(&name, ".tmp-");
    tarvelo_detail_number(&name, (uint64_t)getpid());
    tarvelo_detail_text(&name, "-");
    tarvelo_detail_number(&name, unique + (uint64_t)attempt);
    file = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file < 0 && errno != EEXIST) break;
  }
  if (file >= 0) {
    size_t done = 0;
    /* A file that is replaced keeps its permissions. */
    if (stat(path, &previous) == 0 && S_ISREG(previous.st_mode)) chmod(temporary, previous.st_mode & 07777);
    while (done < size) {
      const ssize_t wrote = write(file, bytes + done, size - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += (size_t)wrote;
    }
    if (done < size || fsync(file) != 0) failure = write_failed;
    if (close(file) != 0) failure = write_failed;
    if (failure == NULL && rename(temporary, path) != 0)
      failure = ": cannot replace it (a folder, or read-only?); the previous file is unchanged";
    if (failure != NULL) unlink(temporary);
  }
  free(temporary);
#endif
  if (file < 0) failure = ": cannot create a file in its folder (no such folder, or read-only?)";
  if (failure != NULL) {
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, failure);
    return 0;
  }
  return 1;
}

TARVELO_MODEL_FN int tarvelo_model_save(int handle, int layer_count, const int *widths, const int *activations,
                                        const char *path, char *error, size_t error_size) {
  TarveloModelMessage m = tarvelo_detail_message(error, error_size);
  uint64_t size = TARVELO_MODEL_HEADER_SIZE + TARVELO_MODEL_CHECKSUM_SIZE, largest = 0, offset;
  unsigned char *bytes;
  double *scratch;
  int k, written;
  if (path == NULL || layer_count < 0 || (layer_count > 0 && (widths == NULL || activations == NULL))) {
    tarvelo_detail_text(&m, "tarvelo_model_save: no path, a negative layer count, or no widths or activations");
    return 0;
  }
  for (k = 0; k <= layer_count; ++k) {
    if (widths != NULL && widths[k] < 0) {
      tarvelo_detail_text(&m, path);
      tarvelo_detail_text(&m, ": widths[");
      tarvelo_detail_number(&m, (uint64_t)k);
      tarvelo_detail_text(&m, "] is negative");
      return 0;
    }
  }
  if (TARVELO_MODEL_CALL(InputSize)(handle) != (layer_count > 0 ? widths[0] : 0) ||
      TARVELO_MODEL_CALL(OutputSize)(handle) != (layer_count > 0 ? widths[layer_count] : 0)) {
    tarvelo_detail_text(&m, path);
    tarvelo_detail_text(&m, ": network ");
    tarvelo_detail_number(&m, (uint64_t)(handle < 0 ? 0 : handle));
    tarvelo_detail_text(&m, " is not live, or its input and output widths differ from widths[0] and widths[");
    tarvelo_detail_number(&m, (uint64_t)layer_count);
    tarvelo_detail_text(&m, "]");
    return 0;
  }
  for (k = 0; k < layer_count; ++k) {
    const uint64_t parameters = (uint64_t)widths[k] * (uint64_t)widths[k + 1] + (uint64_t)widths[k + 1];
    if ((uint64_t)widths[k] * (uint64_t)widths[k + 1] > TARVELO_MODEL_INT_MAX) {
      tarvelo_detail_text(&m, path);
      tarvelo_detail_text(&m, ": layer ");
      tarvelo_detail_number(&m, (uint64_t)k);
      tarvelo_detail_text(&m, " has more than 2147483647 weights");
      return 0;
    }
    if (12 + 8 * parameters > (uint64_t)(size_t)-1 - size) {
      size = (uint64_t)-1;
      break;
    }
    size += 12 + 8 * parameters;
    if (parameters > largest) largest = parameters;
  }
  if (size == (uint64_t)-1) {
    tarvelo_detail_text(&m, path);
    tarvelo_detail_text(&m, ": the network is too large for this machine's memory");
    return 0;
  }
  bytes = (unsigned char *)malloc((size_t)size);
  scratch = (double *)malloc((size_t)(largest > 0 ? largest : 1) * sizeof(double));
  if (bytes == NULL || scratch == NULL) {
    free(bytes);
    free(scratch);
    tarvelo_detail_text(&m, path);
    tarvelo_detail_text(&m, ": out of memory building ");
    tarvelo_detail_number(&m, size);
    tarvelo_detail_text(&m, " bytes");
    return 0;
  }
  memcpy(bytes, "TARVELO", 8);
  tarvelo_detail_put_u32(bytes + 8, TARVELO_MODEL_FORMAT_VERSION);
  tarvelo_detail_put_u32(bytes + 12, (uint32_t)layer_count);
  offset = TARVELO_MODEL_HEADER_SIZE + 12 * (uint64_t)layer_count;
  for (k = 0; k < layer_count; ++k) {
    const int inputs = widths[k], outputs = widths[k + 1];
    const int activation = activations[k] >= 0 && activations[k] < NN_ACT_COUNT ? activations[k] : NN_ACT_LINEAR;
    const uint64_t parameters = (uint64_t)inputs * (uint64_t)outputs + (uint64_t)outputs;
    uint64_t i;
    tarvelo_detail_put_u32(bytes + TARVELO_MODEL_HEADER_SIZE + 12 * k, (uint32_t)inputs);
    tarvelo_detail_put_u32(bytes + TARVELO_MODEL_HEADER_SIZE + 12 * k + 4, (uint32_t)outputs);
    tarvelo_detail_put_u32(bytes + TARVELO_MODEL_HEADER_SIZE + 12 * k + 8, (uint32_t)activation);
    if (!TARVELO_MODEL_CALL(GetWeights)(handle, k, scratch, inputs * outputs, scratch + (size_t)inputs * outputs,
                                        outputs)) {
      free(bytes);
      free(scratch);
      tarvelo_detail_text(&m, path);
      tarvelo_detail_text(&m, ": network ");
      tarvelo_detail_number(&m, (uint64_t)handle);
      tarvelo_detail_text(&m, " has no layer ");
      tarvelo_detail_number(&m, (uint64_t)k);
      tarvelo_detail_text(&m, " of ");
      tarvelo_detail_number(&m, (uint64_t)inputs);
      tarvelo_detail_text(&m, " inputs and ");
      tarvelo_detail_number(&m, (uint64_t)outputs);
      tarvelo_detail_text(&m, " outputs (NN_GetWeights refused it)");
      return 0;
    }
    for (i = 0; i < parameters; ++i, offset += 8) tarvelo_detail_put_f64(bytes + offset, scratch[i]);
  }
  free(scratch);
  tarvelo_detail_put_u32(bytes + offset, tarvelo_model_crc32(bytes, (size_t)offset));
  written = tarvelo_detail_write_file(path, bytes, (size_t)size, &m);
  free(bytes);
  return written;
}

TARVELO_MODEL_FN void tarvelo_draw_weights(uint32_t *state, int inputs, int outputs, int activation, double *weights) {
  const double fan = inputs > 0 ? (double)inputs : 1.0;
  const double scale = sqrt(NN_ACT_GAIN(activation) / fan);
  const size_t count = inputs > 0 && outputs > 0 ? (size_t)inputs * (size_t)outputs : 0;
  uint32_t s = *state;
  size_t i;
  for (i = 0; i < count; ++i) {
    s = s * 214013u + 2531011u;
    weights[i] = (((int)((s >> 16) & 0x7FFF) / 32767.0) * 2 - 1) * scale;
  }
  *state = s;
}

#endif /* TARVELO_MODEL_H */
