// Trains XOR with the C# binding (Tarvelo.Net.dll), saves the network to a
// .tarvelo file, loads it back and checks that the copy gives the same
// outputs, bit for bit. Exits with status 1 on any failed check.
//
//   mcs -target:library -out:Tarvelo.Net.dll csharp/Tarvelo/*.cs
//   mcs -out:XorExample.exe -r:Tarvelo.Net.dll examples/csharp/XorExample.cs
//   LD_LIBRARY_PATH=build/linux mono XorExample.exe     (Windows: Tarvelo.dll beside it)
using System;
using System.IO;
using Tarvelo;

static class XorExample
{
    static int failures = 0;

    static void Check(bool ok, string what)
    {
        if (!ok)
        {
            Console.WriteLine("FAILED: " + what);
            failures++;
        }
    }

    static int Main()
    {
        double[,] X = { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 } };
        double[,] T = { { 0 }, { 1 }, { 1 }, { 0 } };
        string path = Path.Combine(Path.GetTempPath(), "xor-" + Guid.NewGuid().ToString("N") + ".tarvelo");

        try
        {
            double[,] trained;
            using (var net = new Network(seed: 42))   // the same weights on every run
            {
                net.AddDense(2, 8, Activation.Tanh);
                net.AddDense(8, 1, Activation.Sigmoid);

                Tarvelo.Monitor.Clear();
                Tarvelo.Monitor.SetMaxPoints(2000);
                Tarvelo.Monitor.Show();              // a live chart on Windows; nothing on Linux
                double first = 0.0, mse = 0.0;
                for (int epoch = 0; epoch < 2000; ++epoch)
                {
                    mse = net.TrainBatch(X, T, 0.5);
                    if (epoch == 0) first = mse;
                    Tarvelo.Monitor.Push(mse);
                }
                Tarvelo.Monitor.Hide();
                Console.WriteLine("mean error: first epoch {0:E3}, last {1:E3}", first, mse);
                Check(mse < first / 10, "training lowers the error tenfold");

                trained = net.ForwardBatch(X);
                for (int i = 0; i < 4; ++i)
                {
                    Check(Math.Round(trained[i, 0]) == T[i, 0],
                          string.Format("XOR({0}, {1}) rounds to {2}", X[i, 0], X[i, 1], T[i, 0]));
                    Console.WriteLine("{0} xor {1} -> {2:F4}", X[i, 0], X[i, 1], trained[i, 0]);
                }
                net.Save(path);
            }

            using (var restored = Network.Load(path))
            {
                Console.WriteLine("restored from {0}: {1}", path, string.Join(", ", restored.Layers));
                double[,] again = restored.ForwardBatch(X);
                for (int i = 0; i < 4; ++i)
                    Check(BitConverter.DoubleToInt64Bits(again[i, 0]) == BitConverter.DoubleToInt64Bits(trained[i, 0]),
                          "the restored network gives the trained one's bits for row " + i);
            }
        }
        finally
        {
            File.Delete(path);
        }

        Console.WriteLine(failures == 0 ? "XOR learned, saved and restored; every check passed."
                                        : failures + " check(s) failed.");
        return failures == 0 ? 0 : 1;
    }
}
