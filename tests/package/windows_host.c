/* A host of the win64 zip's Tarvelo.dll, built only from what the zip
 * ships: include/ and one of its import libraries. With NO_CRT it is built
 * as an MSVC-style program (clang for the msvc target, lld-link, Tarvelo.lib)
 * with no C runtime, which MSVC's libraries would bring; otherwise by MinGW
 * against libTarvelo.dll.a. The exit code is 0 when the DLL computes. */
#include <tarvelo.h>

static int run(void) {
  double x[2] = {1.0, 2.0}, y = 0.0, w[2] = {0.5, 0.25}, b = 1.0;
  int h = NN_Create();
  int ok = h > 0 && NN_AddDense(h, 2, 1, NN_ACT_LINEAR) && NN_SetWeights(h, 0, w, 2, &b, 1) &&
           NN_Forward(h, x, 2, &y, 1) && y == 2.0 && NN_InputSize(h) == 2;
  NN_Free(h);
  return ok ? 0 : 3;
}

#ifdef NO_CRT
int _fltused; /* the msvc target's marker for floating-point use, normally from the CRT */
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
void __stdcall start(void) { ExitProcess((unsigned)run()); }
#else
int main(void) { return run(); }
#endif
