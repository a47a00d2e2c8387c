// A host as a NuGet user's program runs: Tarvelo.Net.dll beside it and the
// native library in runtimes/<rid>/native, nothing on the library path.
// Trains XOR and prints where the library was loaded from and the last
// mean error; a library found nowhere ends it with the exception's message.
using System;
using Tarvelo;

static class RuntimesHost {
    static int Main() {
        try {
            using (var net = new Network(7)) {
                net.AddDense(2, 8, Activation.Tanh);
                net.AddDense(8, 1, Activation.Sigmoid);
                double[,] x = { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 } };
                double[,] t = { { 0 }, { 1 }, { 1 }, { 0 } };
                double first = net.TrainBatch(x, t, 0.5), last = first;
                for (int epoch = 1; epoch < 2000; ++epoch)
                    last = net.TrainBatch(x, t, 0.5);
                Console.WriteLine("loaded " + NativeLibraryLoader.Load());
                Console.WriteLine("trained " + (last < first / 10 ? "down" : "not down") + " " + last.ToString("R"));
            }
            return 0;
        } catch (DllNotFoundException error) {
            Console.WriteLine("DllNotFoundException: " + error.Message);
            return 3;
        }
    }
}
