using System.Runtime.CompilerServices;

namespace Tarvelo
{
    // The library's process-wide error history, drawn live in the monitor
    // window on Windows (on Linux the history works and Show does nothing).
    // A file that also imports System.Threading should write Tarvelo.Monitor.
    public static class Monitor
    {
        // Appends a value (NaN and infinities are kept), dropping the oldest
        // beyond the capacity.
        public static void Push(double value)
        {
            NativeLibraryLoader.Load();
            Native.Push(value);
        }

        public static void Clear()
        {
            NativeLibraryLoader.Load();
            Native.Clear();
        }

        // The library keeps at least 10 points whatever is asked.
        public static void SetMaxPoints(int count)
        {
            NativeLibraryLoader.Load();
            Native.SetMaxPoints(count);
        }

        // The chart's vertical range follows the data.
        public static void SetAutoScale()
        {
            NativeLibraryLoader.Load();
            Native.SetAutoScale(1, 0.0, 1.0);
        }

        // The chart's vertical range is fixed to [min, max].
        public static void SetFixedScale(double min, double max)
        {
            NativeLibraryLoader.Load();
            Native.SetAutoScale(0, min, max);
        }

        // The first Show(true) returns once the window exists; closing the
        // window only hides it.
        public static void Show(bool show = true)
        {
            NativeLibraryLoader.Load();
            Native.Show(show ? 1 : 0);
        }

        public static void Hide()
        {
            NativeLibraryLoader.Load();
            Native.Show(0);
        }

        // The calls themselves, compiled only once the library has been
        // found: Mono binds a P/Invoke when it compiles its caller.
        static class Native
        {
            [MethodImpl(MethodImplOptions.NoInlining)]
            public static void Push(double value)
            {
                NativeMethods.NN_MSE_Push(value);
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            public static void Clear()
            {
                NativeMethods.NN_MSE_Clear();
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            public static void SetMaxPoints(int count)
            {
                NativeMethods.NN_MSE_SetMaxPoints(count);
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            public static void SetAutoScale(int on, double min, double max)
            {
                NativeMethods.NN_MSE_SetAutoScale(on, min, max);
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            public static void Show(int show)
            {
                NativeMethods.NN_MSE_Show(show);
            }
        }
    }
}
