/*
 * tarvelo.h -- the public interface of Tarvelo, a small dense feed-forward
 * neural-network engine loaded as a shared library (Tarvelo.dll on 64-bit
 * Windows, libtarvelo.so on Linux).
 *
 * Both libraries are 64-bit only (x86-64): a 32-bit process cannot load
 * Tarvelo.dll, and a .NET host must run as a 64-bit process.
 *
 * Conventions shared by every function below
 * ------------------------------------------
 * - Networks are named by integer handles issued by NN_Create from 1 upward.
 *   While the library stays loaded a handle is never reused, also after
 *   NN_Free. Unloading the library destroys every network, and once it is
 *   loaded again handles start at 1 again: a handle kept across an unload
 *   may name a new, unrelated network. 0 and negative values are never
 *   issued.
 * - Functions returning bool return one byte: 1 (true) on success, 0 (false)
 *   on failure. A failed call changes nothing: neither the network, nor the
 *   caller's arrays, nor the weight generator.
 * - Size queries return 0 for a handle that is not live.
 * - Arrays are a pointer to doubles plus a separate int count. Batches are
 *   row-major: sample i's input starts at X + i*n_in, its target or output
 *   at T + i*n_out (offsets are computed in 64 bits).
 * - Where a function reads or writes doubles, the pointer must cover the
 *   stated number of doubles. A null pointer with a non-zero count is
 *   refused with false; a null pointer with a zero count is accepted.
 * - Weight layout of a layer with `in` inputs and `out` outputs: out*in
 *   weights, row-major by output (element i*in + j is the weight from input
 *   j to output i), followed by a separate array of out biases.
 * - Activation codes: 0 Sigmoid, 1 Relu, 2 Tanh, 3 Linear, 4 BipolarSigmoid.
 *   Any other code is stored as 3 (Linear).
 * - Results are exact and reproducible: doubles throughout, compensated sums
 *   in a fixed order, fused multiply-adds, and a per-thread weight generator.
 *   The same sequence of calls on the same thread of a fresh process gives
 *   the same bits, on Windows and Linux alike: the library uses its own exp
 *   and tanh, correctly rounded for every input, and no math function of
 *   the platform. Only which NaN a NaN result is (its sign and payload) may
 *   differ, between processors' kernel sets and between the batch exports
 *   and the single-sample ones they equal.
 * - Initial weights come from a generator per thread: a linear congruential
 *   generator that starts from seed 1 on every thread when the thread first
 *   draws, and is never reseeded. Each NN_AddDense continues the calling
 *   thread's sequence, so two identical networks built one after the other
 *   get different weights, and a network built on a new thread starts that
 *   thread's sequence afresh (its weights differ from those of the same
 *   network built on a thread that has drawn before). To make two networks
 *   equal, copy the weights with NN_GetWeights and NN_SetWeights; to start
 *   from chosen weights, draw them from a seed with tarvelo_draw_weights
 *   (tarvelo_model.h) and write them with NN_SetWeights. tarvelo_model.h
 *   also saves and loads networks as portable model files.
 * - Training takes one step per sample on its mean squared error, from the
 *   last layer back to the first. The gradient at the outputs is
 *   2 (y - t) / n_out. At each layer the delta (the derivative of the
 *   activation times the gradient arriving at the layer) is clipped to
 *   [-5, 5]; the layer's biases take b -= lr * delta and its weights
 *   W -= lr * delta x^T (x: the layer's input), and only then is the
 *   gradient passed to the layer below computed, as W^T delta through the
 *   weights JUST UPDATED. This differs from plain per-sample SGD (which
 *   passes the gradient through the weights of the forward pass) in every
 *   network of two or more layers, and equals it for a single layer. In
 *   practice it damps the lower layers' steps by a term of order lr, and
 *   stable learning rates are smaller than plain SGD's. The clipping makes
 *   a large error move the weights less than plain SGD would: one step of a
 *   1-1 Linear layer from w = b = 0 toward t = 100 at x = 1 with lr 0.1
 *   gives w = b = 0.5, where plain SGD gives 20.
 *
 * Threads
 * -------
 * Every function may be called from any thread. Calls on different networks
 * run in parallel. Calls on the same network are serialised by the library
 * (one waits for the other), and NN_Free while another thread is inside a
 * call on that network never frees memory that call uses: the call finishes
 * normally and the network is destroyed after it. Weight initialisation draws
 * from the generator of the thread that calls NN_AddDense.
 *
 * Errors
 * ------
 * No function throws, aborts or prints. Running out of memory is reported as
 * false (or 0); a batch cut short that way keeps the steps already taken.
 *
 * Floating-point environment
 * --------------------------
 * Every function runs under its own environment (round to nearest, no
 * flush-to-zero or denormals-are-zero, every exception masked, 64-bit x87
 * precision) and gives the caller back exactly its own MXCSR and x87
 * control word on return, sticky flags included; on 64-bit ARM, round to
 * nearest with flush-to-zero, default NaN and every trap off, and the
 * caller's own FPCR and FPSR on return. A host's rounding mode,
 * flushing or precision therefore changes no result, and a host that
 * unmasks floating-point exceptions never traps inside the library, even on
 * infinite, NaN or overflowing data.
 *
 * Unloading
 * ---------
 * Unloading the library (FreeLibrary, dlclose, or process exit) destroys
 * every network still registered and, on Windows, stops the monitor thread.
 * A host may load and unload the library any number of times; each load
 * starts afresh, with handles from 1 and an empty history.
 */
#ifndef TARVELO_H
#define TARVELO_H

#ifdef __cplusplus
extern "C" {
#define TARVELO_BOOL bool
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#include <stdbool.h>
#define TARVELO_BOOL bool
#else
/* C89 has no bool; the results are one byte, 0 or 1, either way. */
#define TARVELO_BOOL unsigned char
#endif

/* The nesting reads better indented. */
/* clang-format off */
#if defined(_WIN32)
#  if defined(TARVELO_BUILDING_LIBRARY)
#    define TARVELO_API __declspec(dllexport)
#  elif defined(TARVELO_STATIC)
/* Linked from the static library (libTarvelo.a), not imported from the DLL. */
#    define TARVELO_API
#  else
#    define TARVELO_API __declspec(dllimport)
#  endif
#  define TARVELO_CALL __cdecl
#else
#  if defined(TARVELO_BUILDING_LIBRARY)
#    define TARVELO_API __attribute__((visibility("default")))
#  else
#    define TARVELO_API
#  endif
#  define TARVELO_CALL
#endif
/* clang-format on */

/* The library's version. The same number names the Python package, the
 * Linux library's SONAME (libtarvelo.so.MAJOR) and Tarvelo.dll's version
 * resource; the major number changes only when a call's contract does. */
#define TARVELO_VERSION_MAJOR 1
#define TARVELO_VERSION_MINOR 0
#define TARVELO_VERSION_PATCH 0

/* Activation codes accepted by NN_AddDense, with f(z). */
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

/* ---- Lifecycle and inference ------------------------------------------ */

/* Creates an empty network (no layers, input and output width 0).
 * Returns its handle: 1 for the first network after load, then 2, 3, ...
 * Returns 0 when no handle is left (after 2147483647 has been issued) or
 * memory is exhausted; 0 is refused by every other function. */
TARVELO_API int TARVELO_CALL NN_Create(void);

/* Destroys the network and all its layers. A handle that is not live is
 * ignored. Every later call with this handle fails as for an unknown one. */
TARVELO_API void TARVELO_CALL NN_Free(int h);

/* Appends a fully connected layer with `in` inputs and `out` outputs.
 * The first layer fixes the network's input width; each later layer must
 * have `in` equal to the previous layer's `out`. Weights are drawn uniformly
 * from [-s, s] with s = sqrt(gain / max(in, 1)), gain 2 for Relu and 1
 * otherwise, consuming in*out values of the calling thread's generator;
 * biases start at 0.
 * Returns false, with nothing changed and nothing drawn from the generator,
 * when: h is not live; in or out is negative; `in` differs from the previous
 * layer's `out`; the layer is too large to allocate (in*out overflowing or
 * beyond memory). */
TARVELO_API TARVELO_BOOL TARVELO_CALL NN_AddDense(int h, int in, int out, int act);

/* The network's input width (`in` of its first layer), or 0 for a network
 * without layers or a handle that is not live. */
TARVELO_API int TARVELO_CALL NN_InputSize(int h);

/* The network's output width (`out` of its last layer), or 0 for a network
 * without layers or a handle that is not live. */
TARVELO_API int TARVELO_CALL NN_OutputSize(int h);

/* Runs one sample through the network: reads n_in doubles from x, writes
 * n_out doubles to y. Overwrites the layers' caches of the last pass but no
 * weight. Returns false, with y untouched, when h is not live, the network
 * has no layers, n_in or n_out differs from its widths, or x or y is null
 * with a non-zero count. */
TARVELO_API TARVELO_BOOL TARVELO_CALL NN_Forward(int h, const double *x, int n_in, double *y, int n_out);

/* ---- Training and batches ---------------------------------------------- */

/* One step of stochastic gradient descent on the mean squared error of one
 * sample, with every delta clipped to [-5, 5] (see the conventions above):
 * reads n_in doubles from x and n_out targets from t. When mse_out is
 * not null it receives the sample's mean squared error measured before the
 * step (NaN when n_out is 0, or when the error is not finite: the squares
 * are summed with compensation, and an overflowing sum gives NaN, never
 * infinity). The learning rate is used as given. Returns false, with
 * nothing changed, for the same reasons as NN_Forward (t taking the place
 * of y). */
TARVELO_API TARVELO_BOOL TARVELO_CALL NN_TrainOne(int h, const double *x, int n_in, const double *t, int n_out,
                                                  double lr, double *mse_out);

/* Runs `count` samples, row-major in X, through the network and writes
 * count rows of n_out outputs to Y: each row the same bits as NN_Forward
 * gives for it. The samples go through in groups, each weight read once per
 * group; Y may be X itself when n_out <= n_in. Returns false, with Y
 * untouched, when count <= 0, h is not live, the network has no layers, the
 * widths differ, or X or Y is null with a non-zero row width. */
TARVELO_API TARVELO_BOOL TARVELO_CALL NN_ForwardBatch(int h, const double *X, int count, int n_in, double *Y,
                                                      int n_out);

/* Trains on `count` samples in order, one NN_TrainOne step each, with inputs
 * row-major in X and targets in T. When mean_mse_out is not null it receives
 * the mean of the finite per-sample errors (each measured before its own
 * step), or 0.0 when none was finite. That 0.0 looks like a perfect fit:
 * once a NaN input, target or learning rate has made the weights NaN, every
 * later batch reports 0.0 while NN_Forward gives NaN, so a host that feeds
 * data it has not checked should check the weights or outputs before it
 * believes a 0.0. The errors are summed with compensation, so a sum beyond
 * the largest double gives NaN, never infinity. Returns false, with nothing
 * trained and mean_mse_out untouched, when count <= 0, h is not live, the
 * network has no layers, the widths differ, or X or T is null with a
 * non-zero row width. */
TARVELO_API TARVELO_BOOL TARVELO_CALL NN_TrainBatch(int h, const double *X, int count, int n_in, const double *T,
                                                    int n_out, double lr, double *mean_mse_out);

/* ---- Weight access ------------------------------------------------------ */

/* Copies layer L's out*in weights into w and its out biases into b
 * (layer 0 is the first added). Returns false, with w and b untouched, when
 * h is not live, L is not a layer index, w_len != out*in, b_len != out, or
 * w or b is null with a non-zero length. */
TARVELO_API TARVELO_BOOL TARVELO_CALL NN_GetWeights(int h, int L, double *w, int w_len, double *b, int b_len);

/* Overwrites layer L's weights with w and its biases with b, in the layout
 * of NN_GetWeights. Returns false, with the network unchanged, for the same
 * reasons as NN_GetWeights. */
TARVELO_API TARVELO_BOOL TARVELO_CALL NN_SetWeights(int h, int L, const double *w, int w_len, const double *b,
                                                    int b_len);

/* ---- Training monitor ----------------------------------------------------
 * A process-wide history of error values that the host pushes, drawn as a
 * live chart in a monitor window on Windows. None of these functions can
 * fail; they return nothing. */

/* Appends v (any value; NaN and infinities are kept) to the history and
 * drops the oldest values beyond its capacity (1000 by default). */
TARVELO_API void TARVELO_CALL NN_MSE_Push(double v);

/* Removes every value from the history; the scale settings stay. */
TARVELO_API void TARVELO_CALL NN_MSE_Clear(void);

/* Sets the history's capacity to max(n, 10) and drops the oldest values
 * beyond it. */
TARVELO_API void TARVELO_CALL NN_MSE_SetMaxPoints(int n);

/* on != 0: the chart's vertical range follows the finite values (the fixed
 * range is kept for later). on == 0: the range is fixed to [min, max],
 * stored as given (equal ends draw as [min, min + 1]; reversed ends draw the
 * chart upside down). */
TARVELO_API void TARVELO_CALL NN_MSE_SetAutoScale(int on, double min, double max);

/* show != 0 shows the monitor window, a small tool window titled
 * "Oskelt_Tarvelo — MSE" that plots the history and follows it within about
 * 50 ms; show == 0 hides it. The first show starts the library's monitor
 * thread and waits until that thread has created the window, so it takes as
 * long as creating a window does; later calls return at once. Closing the
 * window only hides it; showing it again brings back the same window and
 * history. Unloading the library stops the thread (waiting at most one
 * second) and frees every network. On Linux there is no window: the call is
 * accepted and does nothing, while the history works as everywhere. */
TARVELO_API void TARVELO_CALL NN_MSE_Show(int show);

#ifdef __cplusplus
}
#endif

#endif /* TARVELO_H */
