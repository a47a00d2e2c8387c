// P/Invoke declarations of all sixteen exports of Tarvelo.dll (64-bit
// Windows) and libtarvelo.so (Linux), for C# on .NET or Mono. The Network
// class wraps them; a host may also call them directly.
//
// Two things matter when declaring them by hand:
// - Every bool result is ONE byte. .NET marshals bool as a four-byte Win32
//   BOOL unless told otherwise, and would then read three bytes of garbage
//   beside the result: hence [return: MarshalAs(UnmanagedType.I1)].
// - The library is 64-bit only: the host process must be 64-bit too
//   (Platform target x64, or AnyCPU without "Prefer 32-bit").
using System;
using System.Runtime.InteropServices;

namespace Tarvelo
{
    public static class NativeMethods
    {
        // "tarvelo" finds Tarvelo.dll on Windows (file names ignore case) and
        // libtarvelo.so on Linux (the runtime adds the lib prefix and the
        // .so suffix, and searches LD_LIBRARY_PATH).
        public const string Library = "tarvelo";

        // ---- Lifecycle and inference (act: an Activation code) ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int NN_Create();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void NN_Free(int h);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool NN_AddDense(int h, int inputs, int outputs, int act);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int NN_InputSize(int h);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int NN_OutputSize(int h);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool NN_Forward(int h, double[] x, int nIn, [Out] double[] y, int nOut);

        // ---- Training and batches (rows of X and T are row-major) ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool NN_TrainOne(int h, double[] x, int nIn, double[] t, int nOut,
                                              double lr, out double mse);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool NN_ForwardBatch(int h, double[] X, int count, int nIn,
                                                  [Out] double[] Y, int nOut);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool NN_TrainBatch(int h, double[] X, int count, int nIn, double[] T,
                                                int nOut, double lr, out double meanMse);

        // ---- Weight access: out*in weights row-major by output, out biases ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool NN_GetWeights(int h, int layer, [Out] double[] w, int wLen,
                                                [Out] double[] b, int bLen);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool NN_SetWeights(int h, int layer, double[] w, int wLen,
                                                double[] b, int bLen);

        // ---- Training monitor (none of these can fail) ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void NN_MSE_Push(double v);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void NN_MSE_Clear();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void NN_MSE_SetMaxPoints(int n);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void NN_MSE_SetAutoScale(int on, double min, double max);

        // Shows (1) or hides (0) the monitor window on Windows; the first show
        // returns once the window exists. Does nothing on Linux.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void NN_MSE_Show(int show);
    }
}
