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
            NativeMethods.NN_MSE_Push(value);
        }

        public static void Clear()
        {
            NativeMethods.NN_MSE_Clear();
        }

        // The library keeps at least 10 points whatever is asked.
        public static void SetMaxPoints(int count)
        {
            NativeMethods.NN_MSE_SetMaxPoints(count);
        }

        // The chart's vertical range follows the data.
        public static void SetAutoScale()
        {
            NativeMethods.NN_MSE_SetAutoScale(1, 0.0, 1.0);
        }

        // The chart's vertical range is fixed to [min, max].
        public static void SetFixedScale(double min, double max)
        {
            NativeMethods.NN_MSE_SetAutoScale(0, min, max);
        }

        // The first Show(true) returns once the window exists; closing the
        // window only hides it.
        public static void Show(bool show = true)
        {
            NativeMethods.NN_MSE_Show(show ? 1 : 0);
        }

        public static void Hide()
        {
            NativeMethods.NN_MSE_Show(0);
        }
    }
}
