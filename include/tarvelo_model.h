/*
 * tarvelo_model.h -- reads and writes Tarvelo's portable model file
 * (.tarvelo, laid out byte by byte in docs/model-file.md) from C and C++,
 * predicts with a whole model (its network, input and output transforms and
 * labels), and draws seeded initial weights. Header-only: include it and
 * call. It reads format versions 1 and 2 and writes version 1.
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
 * Everything here is plain C99 and C++, with POSIX's stat, open, fsync,
 * rename, readlink, realpath and getrlimit for files (the wide-character
 * calls and MoveFileExW on Windows);
 * nothing is allocated beyond what a call frees before it returns, but for
 * a TarveloModel, which tarvelo_model_close frees. Paths are UTF-8 (wide
 * on Windows).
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
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__) && !defined(__cplusplus) && !defined(__USE_XOPEN2K8) && !defined(__USE_XOPEN_EXTENDED)
/* glibc's headers hide these POSIX calls in a strict ISO C mode (gcc
 * -std=c99); the library has them all the same. */
extern char *realpath(const char *path, char *resolved);
extern ssize_t readlink(const char *path, char *buffer, size_t size);
#endif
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

/* The format version tarvelo_model_save writes; the readers read it and
 * version 2, which adds sections (transforms, metadata) before the checksum. */
#define TARVELO_MODEL_FORMAT_VERSION 1u
#define TARVELO_MODEL_SECTIONS_VERSION 2u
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
 * no more than the file's size before the file passed every check. Of a
 * version 2 file it builds the network alone: its transforms and metadata
 * are checked, then left aside (tarvelo_model_open reads them). */
TARVELO_MODEL_FN int tarvelo_model_load(const char *path, char *error, size_t error_size);

/* As tarvelo_model_load; `options` may be TARVELO_MODEL_ALLOW_NON_FINITE. */
TARVELO_MODEL_FN int tarvelo_model_load_options(const char *path, unsigned options, char *error, size_t error_size);

/* As tarvelo_model_load_options, from `size` bytes in memory; messages
 * name them "model". */
TARVELO_MODEL_FN int tarvelo_model_load_bytes(const void *bytes, size_t size, unsigned options, char *error,
                                              size_t error_size);

/* The shape of the model file at `path`, without building it: returns its
 * layer count L, or -1 with a message (the words of tarvelo_model_load;
 * non-finite weights are not looked at, a transform's values are). Writes, for the first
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
 * checks each layer's shape. A layer of 0 inputs or 0 outputs, which the
 * library builds but no model file holds, is refused: "<path>: layer k has
 * 0 inputs, at least 1: a model file holds no empty layer".
 * The whole file is built in memory, written to a new file beside the file
 * it replaces ("<file>.tmp-<process id>-<number>", the name every host's
 * save uses), flushed to the disk (fsync; _commit on Windows) and only then
 * renamed over it (rename; MoveFileExW with MOVEFILE_REPLACE_EXISTING on
 * Windows). A replaced file keeps its permissions (POSIX).
 * A refused save writes nothing. Refused are, besides the arguments above:
 * a directory at `path` ("<path>: is a directory"); on POSIX, a symbolic
 * link to nothing ("<path>: is a symbolic link to
 * <its text>, which does not exist"), and a file larger than the process's
 * file size limit (getrlimit(RLIMIT_FSIZE), its soft limit), checked before
 * anything is written: "<path>: writing it failed (N bytes exceed the file
 * size limit of M bytes); the previous file is unchanged". A symbolic link
 * at `path` is written through, as editors do: the link stays, and the file
 * it finally resolves to is replaced, the new file written beside that one.
 * A device or a pipe at `path` (POSIX: /dev/stdout, a FIFO), which cannot
 * be replaced, is written into directly, as a shell's redirection would.
 * A save that fails on the way (a full disk, a read-only folder) removes
 * the new file and leaves a previous file byte for byte as it was:
 * "<path>: writing it failed (disk full?); the previous file is unchanged".
 * A save killed by a signal, or cut by a power failure, may leave its
 * "<file>.tmp-<process id>-<number>" behind, and nothing else: the file at
 * `path` is then the previous one or the new one, never half-written. */
TARVELO_MODEL_FN int tarvelo_model_save(int handle, int layer_count, const int *widths, const int *activations,
                                        const char *path, char *error, size_t error_size);

/* Writes `length` bytes of UTF-8 text (a metadata key, value or label)
 * into `buffer` of `size` bytes as every Tarvelo host shows text from a
 * file, so that no file can write a line of its own or a terminal's escape
 * code: a backslash as \\, tab \t, line feed \n, carriage return \r,
 * every other character of U+0000-U+001F, U+007F and U+0080-U+009F as \x
 * and two lower-case hex digits of its code point ("\x1b", "\x85"), every
 * other character as it is. A byte that is not part of UTF-8 is shown as
 * \x and its two hex digits too. The buffer gets whole characters and
 * escapes only, and a terminating zero when size > 0. Returns the length
 * of the whole escaped text, without its zero: the text was cut when that
 * is size or more. Refusals that quote a key use it (docs/model-file.md). */
TARVELO_MODEL_FN size_t tarvelo_model_escape(const char *text, size_t length, char *buffer, size_t size);

/* The CRC-32 (zlib's: reflected polynomial 0xEDB88320) of `size` bytes;
 * "123456789" gives 0xCBF43926. Every model file ends with the CRC-32 of
 * the bytes before it. */
TARVELO_MODEL_FN uint32_t tarvelo_model_crc32(const void *bytes, size_t size);

/* ---- the whole model: network, transforms and metadata --------------------
 * A version 2 file may carry, besides the network, an input transform, an
 * output transform and metadata (docs/model-file.md). The calls above load
 * the network alone; these read the whole model, as Python's
 * tarvelo.sklearn.load and C#'s Tarvelo.Model.Load do, and predict with it
 * exactly as they do. A version 1 file is a model without transforms and
 * without metadata.
 *
 *     char error[512], label[64];
 *     TarveloModel *model = tarvelo_model_open("iris.tarvelo", error, sizeof error);
 *     if (model == NULL) { puts(error); return 1; }
 *     tarvelo_model_predict(model, x, rows, y);
 *     if (tarvelo_model_label(model, 0, label, sizeof label)) puts(label);
 *     tarvelo_model_close(model);
 *
 * A model is used from one thread at a time, as its network is. */
typedef struct TarveloModel TarveloModel;

/* Reads the model file at `path`: returns the model, or null with a message
 * in `error` (the words of tarvelo_model_load; a file with a NaN or infinite
 * weight is refused). On failure nothing is left behind: no network, no
 * memory. The model holds its own network, its transforms and a copy of its
 * metadata: at most three times the file's size and a hundred bytes
 * besides the network, allocated only once the file passed every check.
 * Close it with tarvelo_model_close. */
TARVELO_MODEL_FN TarveloModel *tarvelo_model_open(const char *path, char *error, size_t error_size);

/* As tarvelo_model_open, from `size` bytes in memory (which the model does
 * not keep); messages name them "model". */
TARVELO_MODEL_FN TarveloModel *tarvelo_model_open_bytes(const void *bytes, size_t size, char *error, size_t error_size);

/* Predicts `rows` samples: reads rows x n_in doubles from `x` (row-major;
 * n_in = NN_InputSize of the model's network), writes rows x n_out doubles
 * to `y`. Each input feature j first becomes (x_j - shift_j) / scale_j, the
 * network runs on that (the bits NN_Forward gives), and each output i then
 * becomes y_i * scale_i + shift_i, the product rounded to a double before
 * the sum (never fused): Python's and C#'s predictions to the bit. Without
 * a transform in the file the values pass unchanged. Returns 1; or 0, with
 * `y` untouched, when an input is NaN or infinite, or the input transform
 * sends one to infinity (a scale of 5e-324 makes 1.0 overflow): the whole
 * batch is checked before any output is written, and refused as Python and
 * C# refuse it. Also 0, `y` untouched, when `model` is null, `rows` is
 * negative, `x` or `y` is null for a non-zero width, the network has no
 * layers, its widths changed since it was opened, or memory for one block
 * of transformed inputs (at most 64 KiB, or one row) is lacking. rows 0
 * writes nothing and returns 1. */
TARVELO_MODEL_FN int tarvelo_model_predict(const TarveloModel *model, const double *x, int rows, double *y);

/* Copies the label of output `output` (the metadata value of
 * "label.<output>": a classifier's output i means label i) with its
 * terminating zero into `buffer` of `size` bytes: returns 1; or 0, with
 * `buffer` an empty string when size > 0, when there is no such label or it
 * does not fit. A model that has labels has exactly the C its outputs take
 * (C = n_out, or 2 for a single output, its probability of label.1): the
 * reader refuses any other set, so labels 0 to C-1 are all there. */
TARVELO_MODEL_FN int tarvelo_model_label(const TarveloModel *model, int output, char *buffer, size_t size);

/* The metadata value of `key` (UTF-8, terminated by a zero byte), or null
 * when the file has no such key; valid until tarvelo_model_close. Keys and
 * values hold no zero byte (the reader refuses a file whose metadata
 * does), so each is the whole text. */
TARVELO_MODEL_FN const char *tarvelo_model_meta(const TarveloModel *model, const char *key);

/* The handle of the model's network (0 for a null model), for training on
 * it or saving it: the model owns it, so free it only with
 * tarvelo_model_close. Training changes the weights that tarvelo_model_predict
 * uses, never the transforms. */
TARVELO_MODEL_FN int tarvelo_model_network(const TarveloModel *model);

/* Frees the model, its network and its metadata. A null model is ignored. */
TARVELO_MODEL_FN void tarvelo_model_close(TarveloModel *model);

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

/* The length of the UTF-8 character at `p` of `n` > 0 bytes, or 0 when
 * its bytes are not UTF-8 as Python's and .NET's strict decoders take it:
 * no overlong form, no surrogate, nothing beyond U+10FFFF. */
TARVELO_MODEL_FN uint64_t tarvelo_detail_utf8_character(const unsigned char *p, uint64_t n) {
  const unsigned lead = p[0];
  unsigned low = 0x80, high = 0xBF;
  uint64_t follow, k;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) low = 0xA0;  /* overlong below U+0800 */
    if (lead == 0xED) high = 0x9F; /* the surrogates U+D800 to U+DFFF */
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) low = 0x90;  /* overlong below U+10000 */
    if (lead == 0xF4) high = 0x8F; /* beyond U+10FFFF */
  } else {
    return 0;
  }
  if (n - 1 < follow || p[1] < low || p[1] > high) return 0;
  for (k = 2; k <= follow; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return follow + 1;
}

/* Appends `n` bytes of text escaped as tarvelo_model_escape says, each
 * character or escape whole or not at all: returns the length of the whole
 * escaped text. */
TARVELO_MODEL_FN uint64_t tarvelo_detail_escaped(TarveloModelMessage *m, const unsigned char *p, uint64_t n) {
  uint64_t i = 0, needed = 0;
  int full = m->text == NULL || m->size == 0;
  while (i < n) {
    char piece[5];
    const unsigned char *shown = (const unsigned char *)piece;
    uint64_t width = tarvelo_detail_utf8_character(p + i, n - i), code, length, k;
    if (width == 0) {
      code = p[i]; /* not UTF-8: the byte itself, escaped */
      width = 1;
    } else if (width == 2) {
      code = (uint64_t)(p[i] & 0x1F) << 6 | (p[i + 1] & 0x3F);
    } else {
      code = width == 1 ? p[i] : 0x100; /* any code point above U+009F */
    }
    if (code == '\\' || code == '\t' || code == '\n' || code == '\r') {
      piece[0] = '\\';
      piece[1] = code == '\\' ? '\\' : (code == '\t' ? 't' : (code == '\n' ? 'n' : 'r'));
      length = 2;
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || (width == 1 && code >= 0x80)) {
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = "0123456789abcdef"[code >> 4];
      piece[3] = "0123456789abcdef"[code & 0xF];
      length = 4;
    } else {
      shown = p + i;
      length = width;
    }
    needed += length;
    if (!full && m->used + length < m->size) {
      for (k = 0; k < length; ++k) m->text[m->used++] = (char)shown[k];
      m->text[m->used] = '\0';
    } else {
      full = 1;
    }
    i += width;
  }
  return needed;
}

TARVELO_MODEL_FN size_t tarvelo_model_escape(const char *text, size_t length, char *buffer, size_t size) {
  TarveloModelMessage m = tarvelo_detail_message(buffer, size);
  if (text == NULL) return 0;
  return (size_t)tarvelo_detail_escaped(&m, (const unsigned char *)text, length);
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

TARVELO_MODEL_FN int tarvelo_detail_finite_value(double value) {
  unsigned char bits[8];
  tarvelo_detail_put_f64(bits, value);
  return !((bits[7] & 0x7F) == 0x7F && (bits[6] & 0xF0) == 0xF0);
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

/* Where the parts of a checked file lie. A section kind that is absent has
 * length 0 and payload 0 (a present one's payload is past the header). */
typedef struct TarveloModelLayout {
  uint32_t version, layer_count;
  uint64_t largest_layer;         /* the most parameters one layer has */
  uint64_t inputs, outputs;       /* layer 0's inputs, the last layer's outputs; 0 without layers */
  uint64_t payload[4], length[4]; /* by section kind: 1 input transform, 2 output transform, 3 metadata */
  uint64_t pairs, text;           /* the metadata's pair count, and its keys' and values' bytes */
} TarveloModelLayout;

#define TARVELO_MODEL_INPUT_TRANSFORM 1u
#define TARVELO_MODEL_OUTPUT_TRANSFORM 2u
#define TARVELO_MODEL_METADATA 3u

/* Whether `n` bytes at `p` are UTF-8, character by character. */
TARVELO_MODEL_FN int tarvelo_detail_utf8(const unsigned char *p, uint64_t n) {
  uint64_t i = 0;
  while (i < n) {
    const uint64_t width = tarvelo_detail_utf8_character(p + i, n - i);
    if (width == 0) return 0;
    i += width;
  }
  return 1;
}

/* A metadata key: its bytes, its length and its pair's index. */
typedef struct TarveloModelKey {
  const unsigned char *text;
  uint32_t length, pair;
} TarveloModelKey;

TARVELO_MODEL_FN int tarvelo_detail_key_order(const void *a, const void *b) {
  const TarveloModelKey *x = (const TarveloModelKey *)a, *y = (const TarveloModelKey *)b;
  const int order = memcmp(x->text, y->text, x->length < y->length ? x->length : y->length);
  if (order != 0) return order;
  if (x->length != y->length) return x->length < y->length ? -1 : 1;
  return x->pair < y->pair ? -1 : (x->pair > y->pair ? 1 : 0);
}

TARVELO_MODEL_FN void tarvelo_detail_pair(TarveloModelMessage *m, const char *name, uint64_t offset, uint64_t pair) {
  tarvelo_detail_refuse(m, name, "bad metadata", offset);
  tarvelo_detail_text(m, "pair ");
  tarvelo_detail_number(m, pair);
}

/* Reads the metadata payload of `length` bytes at `bytes + at` pair by pair,
 * in the order of docs/model-file.md (step 8b), all but the check for
 * repeated keys.
 * Returns 1 with the pair count and the keys' and values' bytes, or 0 with a
 * message. Fills `keys` (when not null) with every key read before the
 * problem, and `*checked` with how many. */
TARVELO_MODEL_FN int tarvelo_detail_walk_metadata(const unsigned char *bytes, uint64_t at, uint64_t length,
                                                  const char *name, TarveloModelMessage *m, TarveloModelKey *keys,
                                                  uint64_t *checked, uint64_t *pairs, uint64_t *text) {
  const uint64_t end = at + length;
  uint64_t offset = at + 4, count, p, part;
  *checked = 0;
  *text = 0;
  if (length < 4) {
    tarvelo_detail_refuse(m, name, "bad metadata", at);
    tarvelo_detail_text(m, "the pair count needs 4 bytes, ");
    tarvelo_detail_number(m, length);
    tarvelo_detail_text(m, " remain");
    return 0;
  }
  count = tarvelo_detail_u32(bytes + at);
  if (count > (length - 4) / 8) {
    /* Every pair needs its two lengths at least. */
    tarvelo_detail_refuse(m, name, "bad metadata", at);
    tarvelo_detail_text(m, "the pair count ");
    tarvelo_detail_number(m, count);
    tarvelo_detail_text(m, " needs more bytes than the section has");
    return 0;
  }
  for (p = 0; p < count; ++p) {
    /* The key, then the value: each a length and that many bytes. */
    for (part = 0; part < 2; ++part) {
      uint64_t size, left;
      const unsigned char *string;
      if (end - offset < 4) {
        tarvelo_detail_pair(m, name, offset, p);
        tarvelo_detail_text(m, part == 0 ? "'s key length needs 4 bytes, " : "'s value length needs 4 bytes, ");
        tarvelo_detail_number(m, end - offset);
        tarvelo_detail_text(m, " remain");
        return 0;
      }
      size = tarvelo_detail_u32(bytes + offset);
      left = end - offset - 4;
      if (size > left) {
        tarvelo_detail_pair(m, name, offset, p);
        tarvelo_detail_text(m, part == 0 ? "'s key length " : "'s value length ");
        tarvelo_detail_number(m, size);
        tarvelo_detail_text(m, " exceeds the ");
        tarvelo_detail_number(m, left);
        tarvelo_detail_text(m, " bytes left");
        return 0;
      }
      if (part == 0 && size == 0) {
        tarvelo_detail_pair(m, name, offset, p);
        tarvelo_detail_text(m, "'s key is empty");
        return 0;
      }
      offset += 4;
      string = bytes + offset;
      if (!tarvelo_detail_utf8(string, size)) {
        tarvelo_detail_pair(m, name, offset, p);
        tarvelo_detail_text(m, part == 0 ? "'s key is not UTF-8" : "'s value is not UTF-8");
        return 0;
      }
      /* Text without U+0000: a C string would end there, and keys that
       * differ after it would be one key to C and two to Python and C#. */
      if (size > 0 && memchr(string, 0, (size_t)size) != NULL) {
        tarvelo_detail_pair(m, name, offset, p);
        tarvelo_detail_text(m, part == 0 ? "'s key holds a NUL byte" : "'s value holds a NUL byte");
        return 0;
      }
      if (part == 0) {
        if (keys != NULL) {
          keys[p].text = string;
          keys[p].length = (uint32_t)size;
          keys[p].pair = (uint32_t)p;
        }
        *checked = p + 1;
      }
      offset += size;
      *text += size;
    }
  }
  if (offset != end) {
    tarvelo_detail_refuse(m, name, "bad metadata", offset);
    tarvelo_detail_number(m, end - offset);
    tarvelo_detail_text(m, end - offset == 1 ? " byte follows the last pair" : " bytes follow the last pair");
    return 0;
  }
  *pairs = count;
  return 1;
}

/* The metadata payload's check: its pairs as tarvelo_detail_walk_metadata
 * reads them, and no key twice. A repeated key is reported where the walk
 * meets it, before any later problem; sorting the keys finds it without
 * comparing every pair with every other. */
TARVELO_MODEL_FN int tarvelo_detail_metadata(const unsigned char *bytes, uint64_t at, uint64_t length, const char *name,
                                             TarveloModelMessage *m, uint64_t *pairs, uint64_t *text) {
  TarveloModelMessage silent = tarvelo_detail_message(NULL, 0);
  TarveloModelKey *keys;
  uint64_t checked = 0, k, repeat = (uint64_t)-1, capacity;
  const char *repeated = NULL;
  int valid;
  if (length < 4) return tarvelo_detail_walk_metadata(bytes, at, length, name, m, NULL, &checked, pairs, text);
  /* The walk reads no more pairs than the section has room for, 8 bytes
   * each at least. */
  capacity = tarvelo_detail_u32(bytes + at);
  if (capacity > (length - 4) / 8) capacity = (length - 4) / 8;
  if (capacity < 2) return tarvelo_detail_walk_metadata(bytes, at, length, name, m, NULL, &checked, pairs, text);
  if (capacity > (size_t)-1 / sizeof *keys ||
      (keys = (TarveloModelKey *)malloc((size_t)capacity * sizeof *keys)) == NULL) {
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": out of memory checking the metadata");
    return 0;
  }
  valid = tarvelo_detail_walk_metadata(bytes, at, length, name, &silent, keys, &checked, pairs, text);
  qsort(keys, (size_t)checked, sizeof *keys, tarvelo_detail_key_order);
  for (k = 1; k < checked; ++k) {
    if (keys[k].length == keys[k - 1].length && memcmp(keys[k].text, keys[k - 1].text, keys[k].length) == 0 &&
        keys[k].pair < repeat) {
      repeat = keys[k].pair;
      repeated = (const char *)keys[k].text;
    }
  }
  if (repeated != NULL) {
    const uint64_t key_at = (uint64_t)((const unsigned char *)repeated - bytes);
    const uint32_t key_length = tarvelo_detail_u32(bytes + key_at - 4);
    free(keys);
    tarvelo_detail_pair(m, name, key_at, repeat);
    tarvelo_detail_text(m, " repeats the key ");
    tarvelo_detail_escaped(m, (const unsigned char *)repeated, key_length);
    return 0;
  }
  free(keys);
  /* No key repeats: the walk's own outcome, now with its message. */
  return valid || tarvelo_detail_walk_metadata(bytes, at, length, name, m, NULL, &checked, pairs, text);
}

/* Whether the key of `length` bytes at `key` is a label key ("label." and
 * anything); then, in `*index`, the label it names when it is one of the
 * first `classes` labels (its index in canonical decimal), or `classes`. */
TARVELO_MODEL_FN int tarvelo_detail_label_key(const unsigned char *key, uint64_t length, uint64_t classes,
                                              uint64_t *index) {
  uint64_t i, value = 0;
  if (length < 6 || memcmp(key, "label.", 6) != 0) return 0;
  *index = classes;
  /* No sign, no leading zero, and at most ten digits: an index above
   * 2^32 is no label of any model, and cannot overflow here. */
  if (length == 6 || length > 16 || (key[6] == '0' && length > 7)) return 1;
  for (i = 6; i < length; ++i) {
    if (key[i] < '0' || key[i] > '9') return 1;
    value = value * 10 + (uint64_t)(key[i] - '0');
  }
  if (value < classes) *index = value;
  return 1;
}

/* Step 8c: a model with label keys has exactly the labels its outputs
 * take, label.0 to label.{C-1}; the metadata of `pairs` pairs at `at` passed
 * step 8b, so every key is unique and every length fits. Returns 1, or 0
 * with a message. Allocates a byte per label present at most. */
TARVELO_MODEL_FN int tarvelo_detail_labels(const unsigned char *bytes, uint64_t at, uint64_t pairs,
                                           uint64_t layer_count, uint64_t outputs, const char *name,
                                           TarveloModelMessage *m) {
  /* One output is the probability of label.1: it takes two labels. */
  const uint64_t classes = layer_count == 0 ? 0 : (outputs == 1 ? 2 : outputs);
  uint64_t offset, p, index, found = 0, missing = 0;
  unsigned char *seen;
  for (p = 0, offset = at + 4; p < pairs; ++p) {
    const uint64_t key_length = tarvelo_detail_u32(bytes + offset);
    const unsigned char *key = bytes + offset + 4;
    if (tarvelo_detail_label_key(key, key_length, classes, &index)) {
      if (index == classes) {
        tarvelo_detail_refuse(m, name, "bad labels", offset + 4);
        tarvelo_detail_text(m, "pair ");
        tarvelo_detail_number(m, p);
        tarvelo_detail_text(m, "'s key ");
        tarvelo_detail_escaped(m, key, key_length);
        if (classes == 0) {
          tarvelo_detail_text(m, " is not a label of this model, which has no outputs");
        } else {
          tarvelo_detail_text(m, " is not a label of this model, whose outputs take ");
          tarvelo_detail_number(m, classes);
          tarvelo_detail_text(m, " labels, label.0 to label.");
          tarvelo_detail_number(m, classes - 1);
        }
        return 0;
      }
      ++found;
    }
    offset += 8 + key_length + tarvelo_detail_u32(bytes + offset + 4 + key_length);
  }
  /* The keys are unique: C labels found are all of them. */
  if (found == 0 || found == classes) return 1;
  /* Fewer: the first one missing is among label.0 to label.{found}. */
  seen = (unsigned char *)calloc((size_t)found + 1, 1);
  if (seen == NULL) {
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": out of memory checking the labels");
    return 0;
  }
  for (p = 0, offset = at + 4; p < pairs; ++p) {
    const uint64_t key_length = tarvelo_detail_u32(bytes + offset);
    if (tarvelo_detail_label_key(bytes + offset + 4, key_length, classes, &index) && index <= found) seen[index] = 1;
    offset += 8 + key_length + tarvelo_detail_u32(bytes + offset + 4 + key_length);
  }
  while (seen[missing]) ++missing;
  free(seen);
  tarvelo_detail_refuse(m, name, "bad labels", at);
  tarvelo_detail_text(m, "label.");
  tarvelo_detail_number(m, missing);
  tarvelo_detail_text(m, " is missing: the model's outputs take ");
  tarvelo_detail_number(m, classes);
  tarvelo_detail_text(m, " labels, label.0 to label.");
  tarvelo_detail_number(m, classes - 1);
  return 0;
}

/* Checks `size` bytes as a model file, in the order of docs/model-file.md.
 * Returns 1 and where its parts lie, or 0 with a message. Reads nothing
 * beyond `size`; allocates only to look for a repeated metadata key and a
 * missing label, less than the metadata's own size. */
TARVELO_MODEL_FN int tarvelo_detail_check(const unsigned char *bytes, size_t size, unsigned options, const char *name,
                                          TarveloModelMessage *m, TarveloModelLayout *layout) {
  static const unsigned char magic[8] = {'T', 'A', 'R', 'V', 'E', 'L', 'O', 0};
  static const char *const transform_name[3] = {"", "input", "output"};
  uint64_t offset, k, count, stored, computed, kind;
  memset(layout, 0, sizeof *layout);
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
  layout->version = tarvelo_detail_u32(bytes + 8);
  if (layout->version != TARVELO_MODEL_FORMAT_VERSION && layout->version != TARVELO_MODEL_SECTIONS_VERSION) {
    tarvelo_detail_refuse(m, name, "unknown format version", 8);
    tarvelo_detail_text(m, "version ");
    tarvelo_detail_number(m, layout->version);
    tarvelo_detail_text(m, ", this reader reads versions 1 and 2");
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
  /* Each layer's widths, then its parameters placed before the checksum:
   * every size is compared with what remains before anything relies on it. */
  for (k = 0; k < count; ++k) {
    const uint64_t at = TARVELO_MODEL_HEADER_SIZE + 12 * k;
    const uint64_t inputs = tarvelo_detail_u32(bytes + at), outputs = tarvelo_detail_u32(bytes + at + 4);
    uint64_t parameters, remaining;
    /* A width of 0 is refused too: every width must be backed by the
     * parameters' bytes, or a 32-byte file could declare 2147483647 inputs
     * that a host then loops over. */
    if (inputs == 0 || inputs > TARVELO_MODEL_INT_MAX || outputs == 0 || outputs > TARVELO_MODEL_INT_MAX) {
      const int on_inputs = inputs == 0 || inputs > TARVELO_MODEL_INT_MAX;
      const uint64_t width = on_inputs ? inputs : outputs;
      tarvelo_detail_refuse(m, name, width == 0 ? "empty layer" : "too large", on_inputs ? at : at + 4);
      tarvelo_detail_layer(m, k);
      tarvelo_detail_text(m, " has ");
      tarvelo_detail_number(m, width);
      tarvelo_detail_text(m, on_inputs ? " inputs, " : " outputs, ");
      tarvelo_detail_text(m, width == 0 ? "at least 1" : "at most 2147483647");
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
    if (parameters > layout->largest_layer) layout->largest_layer = parameters;
  }
  if (layout->version == TARVELO_MODEL_SECTIONS_VERSION) {
    /* The section count, then each section's kind and length, each placed
     * before the checksum; kinds rise, so at most three are read. */
    uint64_t remaining = size - offset - TARVELO_MODEL_CHECKSUM_SIZE, sections, s, previous = 0;
    if (remaining < 4) {
      tarvelo_detail_refuse(m, name, "truncated", offset);
      tarvelo_detail_text(m, "the section count needs 4 bytes, ");
      tarvelo_detail_number(m, remaining);
      tarvelo_detail_text(m, " remain before the checksum");
      return 0;
    }
    sections = tarvelo_detail_u32(bytes + offset);
    offset += 4;
    for (s = 0; s < sections; ++s) {
      uint64_t length;
      remaining = size - offset - TARVELO_MODEL_CHECKSUM_SIZE;
      if (remaining < 8) {
        tarvelo_detail_refuse(m, name, "truncated", offset);
        tarvelo_detail_text(m, "section ");
        tarvelo_detail_number(m, s);
        tarvelo_detail_text(m, "'s head needs 8 bytes, ");
        tarvelo_detail_number(m, remaining);
        tarvelo_detail_text(m, " remain before the checksum");
        return 0;
      }
      kind = tarvelo_detail_u32(bytes + offset);
      length = tarvelo_detail_u32(bytes + offset + 4);
      if (kind < TARVELO_MODEL_INPUT_TRANSFORM || kind > TARVELO_MODEL_METADATA) {
        tarvelo_detail_refuse(m, name, "unknown section", offset);
        tarvelo_detail_text(m, "section ");
        tarvelo_detail_number(m, s);
        tarvelo_detail_text(m, " has kind ");
        tarvelo_detail_number(m, kind);
        tarvelo_detail_text(m, ", the kinds are 1 to 3");
        return 0;
      }
      if (kind <= previous) {
        tarvelo_detail_refuse(m, name, "section out of order", offset);
        tarvelo_detail_text(m, "section ");
        tarvelo_detail_number(m, s);
        tarvelo_detail_text(m, " has kind ");
        tarvelo_detail_number(m, kind);
        tarvelo_detail_text(m, " after kind ");
        tarvelo_detail_number(m, previous);
        return 0;
      }
      if (length > remaining - 8) {
        tarvelo_detail_refuse(m, name, "truncated", offset + 4);
        tarvelo_detail_text(m, "section ");
        tarvelo_detail_number(m, s);
        tarvelo_detail_text(m, "'s payload needs ");
        tarvelo_detail_number(m, length);
        tarvelo_detail_text(m, " bytes, ");
        tarvelo_detail_number(m, remaining - 8);
        tarvelo_detail_text(m, " remain before the checksum");
        return 0;
      }
      layout->payload[kind] = offset + 8;
      layout->length[kind] = length;
      previous = kind;
      offset += 8 + length;
    }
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
  if (count > 0) {
    layout->inputs = tarvelo_detail_u32(bytes + TARVELO_MODEL_HEADER_SIZE);
    layout->outputs = tarvelo_detail_u32(bytes + TARVELO_MODEL_HEADER_SIZE + 12 * (count - 1) + 4);
  }
  for (kind = TARVELO_MODEL_INPUT_TRANSFORM; kind <= TARVELO_MODEL_OUTPUT_TRANSFORM; ++kind) {
    const uint64_t width = kind == TARVELO_MODEL_INPUT_TRANSFORM ? layout->inputs : layout->outputs;
    if (layout->payload[kind] != 0 && layout->length[kind] != 16 * width) {
      tarvelo_detail_refuse(m, name, "section does not fit", layout->payload[kind] - 4);
      tarvelo_detail_text(m, "the ");
      tarvelo_detail_text(m, transform_name[kind]);
      tarvelo_detail_text(m, " transform has ");
      tarvelo_detail_number(m, layout->length[kind]);
      tarvelo_detail_text(m, " bytes, 16 x ");
      tarvelo_detail_number(m, width);
      tarvelo_detail_text(m, " = ");
      tarvelo_detail_number(m, 16 * width);
      tarvelo_detail_text(m, " expected");
      return 0;
    }
  }
  if (layout->payload[TARVELO_MODEL_METADATA] != 0 &&
      (!tarvelo_detail_metadata(bytes, layout->payload[TARVELO_MODEL_METADATA], layout->length[TARVELO_MODEL_METADATA],
                                name, m, &layout->pairs, &layout->text) ||
       !tarvelo_detail_labels(bytes, layout->payload[TARVELO_MODEL_METADATA], layout->pairs, count, layout->outputs,
                              name, m)))
    return 0;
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
  /* A transform's values are checked whatever the options: a NaN shift or
   * a zero scale turns every prediction into NaN or infinity. */
  for (kind = TARVELO_MODEL_INPUT_TRANSFORM; kind <= TARVELO_MODEL_OUTPUT_TRANSFORM; ++kind) {
    const uint64_t width = kind == TARVELO_MODEL_INPUT_TRANSFORM ? layout->inputs : layout->outputs;
    uint64_t i;
    offset = layout->payload[kind];
    for (i = 0; offset != 0 && i < 2 * width; ++i, offset += 8) {
      const unsigned char *value = bytes + offset;
      const int finite = tarvelo_detail_finite(value);
      /* Zero and minus zero: every bit but the sign clear. */
      const int zero = (value[7] & 0x7F) == 0 && value[6] == 0 && value[5] == 0 && value[4] == 0 && value[3] == 0 &&
                       value[2] == 0 && value[1] == 0 && value[0] == 0;
      if (!finite || (i >= width && zero)) {
        tarvelo_detail_refuse(m, name, "bad transform", offset);
        tarvelo_detail_text(m, transform_name[kind]);
        tarvelo_detail_text(m, i < width ? " shift " : " scale ");
        tarvelo_detail_number(m, i < width ? i : i - width);
        tarvelo_detail_text(m, " is ");
        tarvelo_detail_text(m, finite ? "0" : tarvelo_detail_non_finite_name(value));
        return 0;
      }
    }
  }
  layout->layer_count = (uint32_t)count;
  return 1;
}

/* Builds the network of a checked file: returns its handle, or 0 with a
 * message and no network left behind. Allocates one layer's parameters,
 * which the file holds. */
TARVELO_MODEL_FN int tarvelo_detail_network(const unsigned char *bytes, const TarveloModelLayout *layout,
                                            const char *name, TarveloModelMessage *m) {
  const uint64_t largest = layout->largest_layer;
  uint32_t k;
  uint64_t offset;
  double *scratch;
  int handle;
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
  offset = TARVELO_MODEL_HEADER_SIZE + (uint64_t)layout->layer_count * 12;
  for (k = 0; k < layout->layer_count; ++k) {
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

TARVELO_MODEL_FN int tarvelo_detail_build(const unsigned char *bytes, size_t size, unsigned options, const char *name,
                                          TarveloModelMessage *m) {
  TarveloModelLayout layout;
  if (bytes == NULL && size > 0) {
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": no bytes given");
    return 0;
  }
  if (!tarvelo_detail_check(bytes, size, options, name, m, &layout)) return 0;
  return tarvelo_detail_network(bytes, &layout, name, m);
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
  TarveloModelLayout layout;
  uint32_t count, k;
  if (path == NULL || capacity < 0 || (capacity > 0 && (widths == NULL || activations == NULL))) {
    tarvelo_detail_text(&m, "tarvelo_model_layers: no path, or a capacity without arrays");
    return -1;
  }
  bytes = tarvelo_detail_read_file(path, &size, &m);
  if (bytes == NULL) return -1;
  if (!tarvelo_detail_check(bytes, size, TARVELO_MODEL_ALLOW_NON_FINITE, path, &m, &layout)) {
    free(bytes);
    return -1;
  }
  count = layout.layer_count;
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

/* ---- the whole model ----------------------------------------------------- */

typedef struct TarveloModelPair {
  const char *key, *value; /* each followed by a zero byte */
  size_t key_length;
} TarveloModelPair;

/* The model and everything it holds, in one block: this struct, the
 * transforms' doubles, the pairs, then the keys' and values' bytes. */
struct TarveloModel {
  int network, inputs, outputs;
  /* Null for a transform the file does not have. */
  const double *input_shift, *input_scale, *output_shift, *output_scale;
  const TarveloModelPair *pairs;
  size_t pair_count;
};

/* The model of `size` bytes, or null with a message and nothing left. */
TARVELO_MODEL_FN TarveloModel *tarvelo_detail_open(const unsigned char *bytes, size_t size, const char *name,
                                                   TarveloModelMessage *m) {
  TarveloModelLayout layout;
  TarveloModel *model;
  TarveloModelPair *pairs;
  double *values;
  char *text;
  uint64_t head, doubles, total, kind, p, offset;
  if (bytes == NULL && size > 0) {
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": no bytes given");
    return NULL;
  }
  if (!tarvelo_detail_check(bytes, size, 0, name, m, &layout)) return NULL;
  /* Each size below is one the file holds, checked: the doubles are the
   * transforms' bytes, and a pair of at least 9 bytes takes a
   * TarveloModelPair (at most 24 bytes) and two zero bytes. */
  head = (sizeof(TarveloModel) + 15) / 16 * 16;
  doubles = (layout.length[TARVELO_MODEL_INPUT_TRANSFORM] + layout.length[TARVELO_MODEL_OUTPUT_TRANSFORM]) / 8;
  total = head + 8 * doubles + layout.pairs * sizeof(TarveloModelPair) + layout.text + 2 * layout.pairs;
  model = total <= (uint64_t)(size_t)-1 ? (TarveloModel *)malloc((size_t)total) : NULL;
  if (model == NULL) {
    tarvelo_detail_text(m, name);
    tarvelo_detail_text(m, ": out of memory");
    return NULL;
  }
  model->network = tarvelo_detail_network(bytes, &layout, name, m);
  if (model->network == 0) {
    free(model);
    return NULL;
  }
  model->inputs = (int)layout.inputs;
  model->outputs = (int)layout.outputs;
  model->input_shift = model->input_scale = model->output_shift = model->output_scale = NULL;
  values = (double *)((unsigned char *)model + head);
  for (kind = TARVELO_MODEL_INPUT_TRANSFORM; kind <= TARVELO_MODEL_OUTPUT_TRANSFORM; ++kind) {
    const uint64_t width = layout.length[kind] / 16;
    uint64_t i;
    if (layout.payload[kind] == 0) continue;
    for (i = 0; i < 2 * width; ++i) values[i] = tarvelo_detail_f64(bytes + layout.payload[kind] + 8 * i);
    if (kind == TARVELO_MODEL_INPUT_TRANSFORM) {
      model->input_shift = values;
      model->input_scale = values + width;
    } else {
      model->output_shift = values;
      model->output_scale = values + width;
    }
    values += 2 * width;
  }
  /* The metadata was checked: every length fits, so it is copied as read. */
  pairs = (TarveloModelPair *)values;
  text = (char *)(pairs + layout.pairs);
  offset = layout.payload[TARVELO_MODEL_METADATA] + 4;
  for (p = 0; p < layout.pairs; ++p) {
    int part;
    for (part = 0; part < 2; ++part) {
      const size_t length = (size_t)tarvelo_detail_u32(bytes + offset);
      memcpy(text, bytes + offset + 4, length);
      text[length] = '\0';
      if (part == 0) {
        pairs[p].key = text;
        pairs[p].key_length = length;
      } else {
        pairs[p].value = text;
      }
      text += length + 1;
      offset += 4 + length;
    }
  }
  model->pairs = pairs;
  model->pair_count = (size_t)layout.pairs;
  return model;
}

TARVELO_MODEL_FN TarveloModel *tarvelo_model_open_bytes(const void *bytes, size_t size, char *error,
                                                        size_t error_size) {
  TarveloModelMessage m = tarvelo_detail_message(error, error_size);
  return tarvelo_detail_open((const unsigned char *)bytes, size, "model", &m);
}

TARVELO_MODEL_FN TarveloModel *tarvelo_model_open(const char *path, char *error, size_t error_size) {
  TarveloModelMessage m = tarvelo_detail_message(error, error_size);
  size_t size = 0;
  unsigned char *bytes;
  TarveloModel *model;
  if (path == NULL) {
    tarvelo_detail_text(&m, "no path given");
    return NULL;
  }
  bytes = tarvelo_detail_read_file(path, &size, &m);
  if (bytes == NULL) return NULL;
  model = tarvelo_detail_open(bytes, size, path, &m);
  free(bytes);
  return model;
}

TARVELO_MODEL_FN int tarvelo_model_predict(const TarveloModel *model, const double *x, int rows, double *y) {
  const size_t block_bytes = 65536;
  size_t inputs, outputs, row, i;
  if (model == NULL || rows < 0 ||
      (rows > 0 && ((x == NULL && model->inputs > 0) || (y == NULL && model->outputs > 0))))
    return 0;
  if (rows == 0) return 1;
  inputs = (size_t)model->inputs;
  outputs = (size_t)model->outputs;
  /* The whole batch is checked before any output is written: every input
   * finite, and finite once transformed (a scale of 5e-324 sends 1.0 to
   * infinity), as Python and C# refuse such a batch. */
  for (i = 0; i < (size_t)rows * inputs; ++i) {
    if (!tarvelo_detail_finite_value(x[i])) return 0;
    if (model->input_shift != NULL) {
      volatile double difference = x[i] - model->input_shift[i % inputs];
      if (!tarvelo_detail_finite_value(difference / model->input_scale[i % inputs])) return 0;
    }
  }
  if (model->input_shift == NULL || inputs == 0) {
    if (!TARVELO_MODEL_CALL(ForwardBatch)(model->network, x, rows, model->inputs, y, model->outputs)) return 0;
  } else {
    /* The inputs transformed a block of rows at a time, each block run
     * through the network at once: x itself stays as the host gave it. */
    const size_t block = inputs * sizeof(double) >= block_bytes ? 1 : block_bytes / (inputs * sizeof(double));
    const size_t count = (size_t)rows < block ? (size_t)rows : block;
    double *transformed = (double *)malloc(count * inputs * sizeof(double));
    if (transformed == NULL) return 0;
    for (row = 0; row < (size_t)rows; row += count) {
      const size_t take = (size_t)rows - row < count ? (size_t)rows - row : count;
      const double *in = x + row * inputs;
      for (i = 0; i < take * inputs; ++i) {
        /* Two rounded operations: the difference is stored as a double
         * before the division, whatever precision the host computes in. */
        const size_t j = i % inputs;
        volatile double difference = in[i] - model->input_shift[j];
        transformed[i] = difference / model->input_scale[j];
      }
      if (!TARVELO_MODEL_CALL(ForwardBatch)(model->network, transformed, (int)take, model->inputs, y + row * outputs,
                                            model->outputs)) {
        free(transformed);
        return 0;
      }
    }
    free(transformed);
  }
  if (model->output_shift != NULL) {
    for (row = 0; row < (size_t)rows; ++row) {
      double *out = y + row * outputs;
      for (i = 0; i < outputs; ++i) {
        /* The product rounded to a double before the sum: a compiler may
         * otherwise fuse a*b+c into one fma (GCC does in GNU C mode), and
         * the bits would differ from Python's and C#'s. */
        volatile double product = out[i] * model->output_scale[i];
        out[i] = product + model->output_shift[i];
      }
    }
  }
  return 1;
}

/* The pair whose key is `key` of `length` bytes, or null. */
TARVELO_MODEL_FN const TarveloModelPair *tarvelo_detail_find(const TarveloModel *model, const char *key,
                                                             size_t length) {
  size_t p;
  for (p = 0; p < model->pair_count; ++p) {
    if (model->pairs[p].key_length == length && memcmp(model->pairs[p].key, key, length) == 0) return &model->pairs[p];
  }
  return NULL;
}

TARVELO_MODEL_FN const char *tarvelo_model_meta(const TarveloModel *model, const char *key) {
  const TarveloModelPair *pair;
  if (model == NULL || key == NULL) return NULL;
  pair = tarvelo_detail_find(model, key, strlen(key));
  return pair == NULL ? NULL : pair->value;
}

TARVELO_MODEL_FN int tarvelo_model_label(const TarveloModel *model, int output, char *buffer, size_t size) {
  char key[32];
  TarveloModelMessage name = tarvelo_detail_message(key, sizeof key);
  const TarveloModelPair *pair;
  size_t length;
  if (buffer != NULL && size > 0) buffer[0] = '\0';
  if (model == NULL || output < 0 || buffer == NULL) return 0;
  tarvelo_detail_text(&name, "label.");
  tarvelo_detail_number(&name, (uint64_t)output);
  pair = tarvelo_detail_find(model, key, name.used);
  if (pair == NULL) return 0;
  length = strlen(pair->value);
  if (length >= size) return 0;
  memcpy(buffer, pair->value, length + 1);
  return 1;
}

TARVELO_MODEL_FN int tarvelo_model_network(const TarveloModel *model) { return model == NULL ? 0 : model->network; }

TARVELO_MODEL_FN void tarvelo_model_close(TarveloModel *model) {
  if (model == NULL) return;
  TARVELO_MODEL_CALL(Free)(model->network);
  free(model);
}

#if !defined(_WIN32)
/* Whether `path` is a symbolic link: 1 with its text in `*text`
 * (allocated), -1 when that text could not be read, 0 when `path` is no
 * link (or nothing at all). */
TARVELO_MODEL_FN int tarvelo_detail_link(const char *path, char **text) {
  size_t capacity = 256;
  *text = NULL;
  for (;;) {
    char *buffer = (char *)malloc(capacity);
    ssize_t length;
    if (buffer == NULL) return -1;
    length = readlink(path, buffer, capacity);
    if (length < 0) {
      free(buffer);
      return 0;
    }
    if ((size_t)length < capacity) {
      buffer[length] = '\0';
      *text = buffer;
      return 1;
    }
    free(buffer);
    if (capacity >= ((size_t)1 << 20)) return -1;
    capacity *= 2;
  }
}
#endif

/* Writes `size` bytes to `path` through a new file in the folder of the
 * file it replaces, flushed to the disk and then renamed over that file:
 * whatever fails on the way, the previous file stays byte for byte as it
 * was, and the new one is removed again. A symbolic link at `path` is
 * written through (POSIX), as editors do: the link stays, and the file it
 * resolves to is replaced. Returns 1, or 0 with a message. */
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
  struct _stat64 status;
  size_t end = 0;
  if (target == NULL || temporary == NULL) {
    free(target);
    free(temporary);
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": the path is not UTF-8, or out of memory");
    return 0;
  }
  if (_wstat64(target, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR) {
    free(target);
    free(temporary);
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": is a directory");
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
      failure = ": cannot replace it (read-only or in use?); the previous file is unchanged";
    if (failure != NULL) _wunlink(temporary);
  }
  free(target);
  free(temporary);
#else
  char *link = NULL, *resolved = NULL, *temporary;
  const char *target = path;
  struct stat previous;
  struct rlimit limit;
  size_t length;
  int exists;
  const int is_link = tarvelo_detail_link(path, &link);
  if (is_link != 0) {
    /* Through the link: rename would otherwise put a file in its place. */
    resolved = link == NULL ? NULL : realpath(path, NULL);
    if (resolved == NULL) {
      const int missing = errno == ENOENT;
      tarvelo_detail_text(m, path);
      if (link == NULL) {
        tarvelo_detail_text(m, ": is a symbolic link that cannot be read");
      } else {
        tarvelo_detail_text(m, ": is a symbolic link to ");
        tarvelo_detail_text(m, link);
        tarvelo_detail_text(m, missing ? ", which does not exist" : ", which cannot be followed (a loop of links?)");
      }
      free(link);
      return 0;
    }
    target = resolved;
  }
  exists = stat(target, &previous) == 0;
  if (exists && S_ISDIR(previous.st_mode)) {
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": is a directory");
    free(link);
    free(resolved);
    return 0;
  }
  if (exists && !S_ISREG(previous.st_mode)) {
    /* A device or a pipe (/dev/stdout, a FIFO) cannot be replaced, and
     * renaming over it would remove it: the bytes go into it, as a shell's
     * redirection puts them. */
    size_t done = 0;
    file = open(target, O_WRONLY);
    while (file >= 0 && done < size) {
      const ssize_t wrote = write(file, bytes + done, size - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += (size_t)wrote;
    }
    if (file < 0 || done < size) failure = ": writing into it failed";
    if (file >= 0 && close(file) != 0) failure = ": writing into it failed";
    free(link);
    free(resolved);
    if (failure != NULL) {
      tarvelo_detail_text(m, path);
      tarvelo_detail_text(m, failure);
      return 0;
    }
    return 1;
  }
  /* Past the soft limit the system would stop the process (SIGXFSZ)
   * halfway through the temporary file, leaving it behind. */
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (uint64_t)size > (uint64_t)limit.rlim_cur) {
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": writing it failed (");
    tarvelo_detail_number(m, (uint64_t)size);
    tarvelo_detail_text(m, " bytes exceed the file size limit of ");
    tarvelo_detail_number(m, (uint64_t)limit.rlim_cur);
    tarvelo_detail_text(m, " bytes); the previous file is unchanged");
    free(link);
    free(resolved);
    return 0;
  }
  length = strlen(target);
  temporary = (char *)malloc(length + 48);
  if (temporary == NULL) {
    free(link);
    free(resolved);
    tarvelo_detail_text(m, path);
    tarvelo_detail_text(m, ": out of memory");
    return 0;
  }
  for (attempt = 0; attempt < 100 && file < 0; ++attempt) {
    TarveloModelMessage name = tarvelo_detail_message(temporary, length + 48);
    tarvelo_detail_text(&name, target);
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
    if (exists) chmod(temporary, previous.st_mode & 07777);
    while (done < size) {
      const ssize_t wrote = write(file, bytes + done, size - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += (size_t)wrote;
    }
    if (done < size || fsync(file) != 0) failure = write_failed;
    if (close(file) != 0) failure = write_failed;
    if (failure == NULL && rename(temporary, target) != 0)
      failure = ": cannot replace it (read-only?); the previous file is unchanged";
    if (failure != NULL) unlink(temporary);
  }
  free(temporary);
  free(link);
  free(resolved);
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
    /* Every width a file declares is backed by its parameters' bytes. */
    if (widths[k] == 0 || widths[k + 1] == 0) {
      tarvelo_detail_text(&m, path);
      tarvelo_detail_text(&m, ": layer ");
      tarvelo_detail_number(&m, (uint64_t)k);
      tarvelo_detail_text(&m, widths[k] == 0 ? " has 0 inputs" : " has 0 outputs");
      tarvelo_detail_text(&m, ", at least 1: a model file holds no empty layer");
      return 0;
    }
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
