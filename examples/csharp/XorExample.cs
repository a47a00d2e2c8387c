// Trains XOR through the sixteen exports from C#, copies the trained
// weights into a second network, and checks every result, refusals
// included (a refused call must read as false, which it only does with
// one-byte bool marshalling). Exits with status 1 on any failed check.
//
//   mcs -out:XorExample.exe Tarvelo.cs XorExample.cs
//   LD_LIBRARY_PATH=build/linux mono XorExample.exe     (Windows: Tarvelo.dll beside it)
using System;
using static Tarvelo.NativeMethods;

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
        double[] X = { 0, 0, 0, 1, 1, 0, 1, 1 };
        double[] T = { 0, 1, 1, 0 };

        int h = NN_Create();
        Check(h > 0, "NN_Create gives a handle");
        Check(NN_AddDense(h, 2, 8, Tanh), "2 -> 8 tanh layer added");
        Check(NN_AddDense(h, 8, 1, Sigmoid), "8 -> 1 sigmoid layer added");
        Check(!NN_AddDense(h, 3, 1, Linear), "a layer taking 3 inputs after 1 output is refused");
        Check(NN_InputSize(h) == 2 && NN_OutputSize(h) == 1, "widths 2 and 1");

        NN_MSE_Clear();
        NN_MSE_SetMaxPoints(2000);
        NN_MSE_SetAutoScale(1, 0.0, 1.0);
        NN_MSE_Show(1);
        double first = 0.0, mse = 0.0;
        for (int epoch = 0; epoch < 2000; ++epoch)
        {
            if (!NN_TrainBatch(h, X, 4, 2, T, 1, 0.5, out mse))
            {
                Check(false, "NN_TrainBatch in epoch " + epoch);
                break;
            }
            if (epoch == 0) first = mse;
            NN_MSE_Push(mse);
        }
        Console.WriteLine("mean error: first epoch {0:E3}, last {1:E3}", first, mse);
        Check(mse < first / 10, "training lowers the error tenfold");

        double[] Y = new double[4];
        Check(NN_ForwardBatch(h, X, 4, 2, Y, 1), "NN_ForwardBatch");
        for (int i = 0; i < 4; ++i)
        {
            double[] y = new double[1];
            Check(NN_Forward(h, new[] { X[2 * i], X[2 * i + 1] }, 2, y, 1), "NN_Forward");
            Check(y[0] == Y[i], "one sample gives the bits of its batch row");
            Check(Math.Round(Y[i]) == T[i], string.Format("XOR({0}, {1}) rounds to {2}", X[2 * i], X[2 * i + 1], T[i]));
            Console.WriteLine("{0} xor {1} -> {2:F4}", X[2 * i], X[2 * i + 1], Y[i]);
        }

        double before;
        Check(NN_TrainOne(h, new[] { 1.0, 0.0 }, 2, new[] { 1.0 }, 1, 0.0, out before), "NN_TrainOne");
        Check(before == (Y[2] - 1.0) * (Y[2] - 1.0), "NN_TrainOne reports the error before its step");

        // Save and restore through the weight exports.
        int copy = NN_Create();
        Check(NN_AddDense(copy, 2, 8, Tanh) && NN_AddDense(copy, 8, 1, Sigmoid), "second network built");
        int[,] shape = { { 2, 8 }, { 8, 1 } };
        for (int layer = 0; layer < 2; ++layer)
        {
            int inputs = shape[layer, 0], outputs = shape[layer, 1];
            double[] w = new double[inputs * outputs], b = new double[outputs];
            Check(NN_GetWeights(h, layer, w, w.Length, b, b.Length), "NN_GetWeights of layer " + layer);
            Check(NN_SetWeights(copy, layer, w, w.Length, b, b.Length), "NN_SetWeights of layer " + layer);
            Check(!NN_GetWeights(h, layer, w, w.Length - 1, b, b.Length), "a short weight array is refused");
        }
        double[] Y2 = new double[4];
        Check(NN_ForwardBatch(copy, X, 4, 2, Y2, 1), "NN_ForwardBatch on the copy");
        for (int i = 0; i < 4; ++i) Check(Y2[i] == Y[i], "the copy gives the same bits");

        Check(!NN_Forward(h, X, 3, Y, 1), "a wrong input width is refused");
        Check(!NN_TrainBatch(h, X, 0, 2, T, 1, 0.5, out mse), "an empty batch is refused");
        Check(!NN_GetWeights(h, 2, Y, 0, Y, 0), "a layer index past the last is refused");
        Check(NN_InputSize(0) == 0, "handle 0 is unknown");

        NN_MSE_Show(0);
        NN_Free(h);
        NN_Free(copy);
        Check(!NN_Forward(h, X, 2, Y, 1), "a freed network is refused");
        NN_Free(h);  // unknown handles are ignored

        Console.WriteLine(failures == 0 ? "XOR learned; every check passed." : failures + " check(s) failed.");
        return failures == 0 ? 0 : 1;
    }
}
