// Tests of the C# binding against the built library: every operation, the
// checks before each call, dispose, seeded weights, and model files written,
// read back and refused. Exits with status 1 if any check fails.
//
//   mcs -out:NetworkTests.exe -r:Tarvelo.Net.dll NetworkTests.cs
//   LD_LIBRARY_PATH=build/linux mono NetworkTests.exe
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using System.Threading;
using Tarvelo;

static class NetworkTests
{
    static int failures;
    static string current;
    static string scratch;

    static int Main()
    {
        scratch = Path.Combine(Path.GetTempPath(), "tarvelo-cs-tests-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(scratch);
        try
        {
            Run("operations give the library's results", Operations);
            Run("weights are row-major by output", WeightLayout);
            Run("zero-width layers", ZeroWidthLayers);
            Run("arguments are checked before the call", ArgumentChecks);
            Run("calls the library refuses throw InvalidOperationException", LibraryRefusals);
            Run("dispose", DisposeSemantics);
            Run("the finalizer frees an abandoned network", Finalizer);
            Run("seeded weights", Seeds);
            Run("seed 1 gives the library's first network on a fresh thread", SeedOneIsAFreshThread);
            Run("the example file of docs/model-file.md", DocsExampleBytes);
            Run("save and load keep every bit, every activation", RoundTrip);
            Run("special values survive with allowNonFinite", SpecialValues);
            Run("a failed save leaves no file and keeps the old one", FailedSave);
            Run("files cut at every length are refused", CutFiles);
            Run("every changed byte is refused", ChangedBytes);
            Run("hostile files are refused in order", HostileFiles);
            Run("refusals from disk name the file", RefusalsFromDisk);
            Run("monitor entry points", MonitorCalls);
        }
        finally
        {
            Directory.Delete(scratch, true);
        }
        Console.WriteLine(failures == 0 ? "every check passed" : failures + " check(s) failed");
        return failures == 0 ? 0 : 1;
    }

    // ---- harness ----

    static void Run(string name, Action test)
    {
        current = name;
        try
        {
            test();
        }
        catch (Exception e)
        {
            Fail("unexpected " + e);
        }
    }

    static void Fail(string what)
    {
        Console.WriteLine("FAILED [" + current + "]: " + what);
        failures++;
    }

    static void Check(bool ok, string what)
    {
        if (!ok) Fail(what);
    }

    static T Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
        }
        catch (Exception e)
        {
            if (e.GetType() == typeof(T))
            {
                Check(e.Message.Length > 0, what + ": the exception has a message");
                return (T)e;
            }
            Fail(what + ": threw " + e.GetType().Name + " (" + e.Message + "), expected " + typeof(T).Name);
            return null;
        }
        Fail(what + ": threw nothing, expected " + typeof(T).Name);
        return null;
    }

    static long Bits(double v)
    {
        return BitConverter.DoubleToInt64Bits(v);
    }

    static bool SameBits(double[] a, double[] b)
    {
        return a.Length == b.Length && a.Select(Bits).SequenceEqual(b.Select(Bits));
    }

    static bool SameWeights(Network a, Network b)
    {
        if (a.Layers.Count != b.Layers.Count) return false;
        for (int k = 0; k < a.Layers.Count; ++k)
        {
            double[] wa, ba, wb, bb;
            a.GetWeights(k, out wa, out ba);
            b.GetWeights(k, out wb, out bb);
            if (!SameBits(wa, wb) || !SameBits(ba, bb)) return false;
        }
        return true;
    }

    static Network Build(uint seed, params object[] layers)
    {
        var network = new Network(seed);
        for (int i = 0; i + 2 < layers.Length; i += 3)
            network.AddDense((int)layers[i], (int)layers[i + 1], (Activation)layers[i + 2]);
        return network;
    }

    // ---- operations ----

    static readonly double[,] XorInputs = { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 } };
    static readonly double[,] XorTargets = { { 0 }, { 1 }, { 1 }, { 0 } };

    static double[] Row(double[,] rows, int i)
    {
        var row = new double[rows.GetLength(1)];
        for (int j = 0; j < row.Length; ++j) row[j] = rows[i, j];
        return row;
    }

    static double[] Flat(double[,] rows)
    {
        var flat = new double[rows.Length];
        Buffer.BlockCopy(rows, 0, flat, 0, rows.Length * sizeof(double));
        return flat;
    }

    static void Operations()
    {
        using (var network = Build(5, 2, 3, Activation.Relu, 3, 1, Activation.Sigmoid))
        {
            Check(network.Handle > 0, "a handle");
            Check(network.InputSize == 2 && network.OutputSize == 1, "widths 2 and 1");
            Check(string.Join("; ", network.Layers) == "2 -> 3 Relu; 3 -> 1 Sigmoid", "Layers: " + string.Join("; ", network.Layers));

            // One sample, the two batch forms and the non-allocating form agree bit for bit.
            double[,] batch = network.ForwardBatch(XorInputs);
            double[] flat = network.ForwardBatch(Flat(XorInputs), 4);
            Check(batch.GetLength(0) == 4 && batch.GetLength(1) == 1, "ForwardBatch gives 4 rows of 1");
            for (int i = 0; i < 4; ++i)
            {
                double[] y = network.Forward(Row(XorInputs, i));
                var into = new double[1];
                network.Forward(Row(XorInputs, i), into);
                Check(Bits(y[0]) == Bits(batch[i, 0]) && Bits(flat[i]) == Bits(batch[i, 0]) && Bits(into[0]) == Bits(y[0]),
                      "row " + i + ": Forward, both ForwardBatch forms and Forward into y agree");
            }

            // TrainOne reports the error before its step, and the step changes the output.
            double[] before = network.Forward(new[] { 1.0, 0.0 });
            double mse = network.TrainOne(new[] { 1.0, 0.0 }, new[] { 1.0 }, 0.5);
            Check(mse == (before[0] - 1) * (before[0] - 1), "TrainOne gives the error before the step");
            Check(network.Forward(new[] { 1.0, 0.0 })[0] > before[0], "the step moves the output toward the target");
        }

        // Both TrainBatch forms take rows as TrainOne takes samples, in order.
        using (var a = Build(9, 2, 4, Activation.Tanh, 4, 1, Activation.Sigmoid))
        using (var b = Build(9, 2, 4, Activation.Tanh, 4, 1, Activation.Sigmoid))
        using (var c = Build(9, 2, 4, Activation.Tanh, 4, 1, Activation.Sigmoid))
        {
            double meanA = 0, meanB = 0, sumC = 0;
            for (int epoch = 0; epoch < 3; ++epoch)
            {
                meanA = a.TrainBatch(XorInputs, XorTargets, 0.7);
                meanB = b.TrainBatch(Flat(XorInputs), Flat(XorTargets), 4, 0.7);
                sumC = 0;
                for (int i = 0; i < 4; ++i) sumC += c.TrainOne(Row(XorInputs, i), Row(XorTargets, i), 0.7);
            }
            Check(SameWeights(a, b) && SameWeights(a, c), "TrainBatch of rows, flat, and TrainOne per row give the same weights");
            Check(Bits(meanA) == Bits(meanB), "both TrainBatch forms report the same mean");
            Check(Math.Abs(meanA - sumC / 4) <= 1e-15, "the mean is the mean of the samples' errors");
        }
    }

    static void WeightLayout()
    {
        using (var network = Build(1, 2, 2, Activation.Linear))
        {
            network.SetWeights(0, new[] { 1.0, 2.0, 3.0, 4.0 }, new[] { 10.0, 20.0 });
            double[] y = network.Forward(new[] { 1.0, 100.0 });
            Check(y[0] == 211 && y[1] == 423, "output i = sum of w[i*inputs + j] x[j] + b[i], got " + y[0] + ", " + y[1]);
            double[] w, b;
            network.GetWeights(0, out w, out b);
            Check(SameBits(w, new[] { 1.0, 2.0, 3.0, 4.0 }) && SameBits(b, new[] { 10.0, 20.0 }), "GetWeights gives back SetWeights' values");
        }
    }

    static void ZeroWidthLayers()
    {
        // Empty arrays cross the boundary as well as full ones.
        using (var network = Build(1, 3, 0, Activation.Tanh, 0, 2, Activation.Linear))
        {
            network.SetWeights(1, new double[0], new[] { 0.25, -4.0 });
            Check(SameBits(network.Forward(new double[3]), new[] { 0.25, -4.0 }), "a 3-0-2 network gives its last biases");
            network.TrainOne(new double[3], new[] { 0.25, -4.0 }, 0.1);
            Check(network.ForwardBatch(new double[2, 3]).Length == 4, "ForwardBatch through a zero-width layer");
            using (var loaded = Network.FromBytes(network.ToBytes()))
                Check(SameWeights(network, loaded), "a zero-width layer round-trips");
        }
        using (var network = Build(1, 2, 0, Activation.Relu))
        {
            Check(network.Forward(new double[2]).Length == 0, "no outputs");
            Check(network.TrainBatch(new double[3, 2], new double[3, 0], 0.1) == 0.0, "a batch without outputs has no finite error");
        }
    }

    static void ArgumentChecks()
    {
        using (var network = Build(3, 2, 3, Activation.Tanh, 3, 1, Activation.Linear))
        using (var empty = new Network())
        {
            double[] x = { 0.5, -0.5 }, t = { 1 };
            var cases = new List<Tuple<string, Action, Type, string>>
            {
                Case("negative inputs", () => network.AddDense(-1, 2, Activation.Linear), typeof(ArgumentOutOfRangeException), "inputs"),
                Case("negative outputs", () => network.AddDense(1, -2, Activation.Linear), typeof(ArgumentOutOfRangeException), "outputs"),
                Case("activation 7", () => network.AddDense(1, 1, (Activation)7), typeof(ArgumentOutOfRangeException), "activation"),
                Case("inputs after 1 output", () => network.AddDense(2, 1, Activation.Linear), typeof(ArgumentException), "inputs"),
                Case("65536 x 65536 weights", () => empty.AddDense(65536, 65536, Activation.Linear), typeof(ArgumentException), "outputs"),
                Case("Forward(null)", () => network.Forward(null), typeof(ArgumentNullException), "x"),
                Case("Forward with 3 inputs", () => network.Forward(new double[3]), typeof(ArgumentException), "x"),
                Case("Forward into 2 outputs", () => network.Forward(x, new double[2]), typeof(ArgumentException), "y"),
                Case("TrainOne with 1 input", () => network.TrainOne(new double[1], t, 0.1), typeof(ArgumentException), "x"),
                Case("TrainOne with 2 targets", () => network.TrainOne(x, new double[2], 0.1), typeof(ArgumentException), "target"),
                Case("TrainOne(x, null)", () => network.TrainOne(x, null, 0.1), typeof(ArgumentNullException), "target"),
                Case("ForwardBatch of 0 rows", () => network.ForwardBatch(new double[0], 0), typeof(ArgumentOutOfRangeException), "count"),
                Case("ForwardBatch of 5 values as 2 rows", () => network.ForwardBatch(new double[5], 2), typeof(ArgumentException), "inputs"),
                Case("ForwardBatch(null)", () => network.ForwardBatch(null, 1), typeof(ArgumentNullException), "inputs"),
                Case("ForwardBatch of [0, 2]", () => network.ForwardBatch(new double[0, 2]), typeof(ArgumentException), "inputs"),
                Case("ForwardBatch of [2, 3]", () => network.ForwardBatch(new double[2, 3]), typeof(ArgumentException), "inputs"),
                Case("TrainBatch flat, 3 targets for 2 rows", () => network.TrainBatch(new double[4], new double[3], 2, 0.1), typeof(ArgumentException), "targets"),
                Case("TrainBatch flat, count -1", () => network.TrainBatch(new double[4], new double[2], -1, 0.1), typeof(ArgumentOutOfRangeException), "count"),
                Case("TrainBatch rows 2 vs 3", () => network.TrainBatch(new double[2, 2], new double[3, 1], 0.1), typeof(ArgumentException), "targets"),
                Case("TrainBatch targets 2 wide", () => network.TrainBatch(new double[2, 2], new double[2, 2], 0.1), typeof(ArgumentException), "targets"),
                Case("TrainBatch inputs 3 wide", () => network.TrainBatch(new double[2, 3], new double[2, 1], 0.1), typeof(ArgumentException), "inputs"),
                Case("GetWeights of layer 2", () => { double[] w, b; network.GetWeights(2, out w, out b); }, typeof(ArgumentOutOfRangeException), "layer"),
                Case("GetWeights of layer -1", () => { double[] w, b; network.GetWeights(-1, out w, out b); }, typeof(ArgumentOutOfRangeException), "layer"),
                Case("SetWeights with 5 weights", () => network.SetWeights(0, new double[5], new double[3]), typeof(ArgumentException), "weights"),
                Case("SetWeights with 2 biases", () => network.SetWeights(0, new double[6], new double[2]), typeof(ArgumentException), "biases"),
                Case("SetWeights(null)", () => network.SetWeights(1, null, new double[1]), typeof(ArgumentNullException), "weights"),
                Case("SetWeights on layer 2", () => network.SetWeights(2, new double[0], new double[0]), typeof(ArgumentOutOfRangeException), "layer"),
                Case("Draw with negative outputs", () => { uint s = 1; WeightGenerator.Draw(ref s, 1, -1, Activation.Relu); }, typeof(ArgumentOutOfRangeException), "outputs"),
                Case("Forward without layers", () => empty.Forward(new double[0]), typeof(InvalidOperationException), null),
                Case("TrainOne without layers", () => empty.TrainOne(new double[0], new double[0], 0.1), typeof(InvalidOperationException), null),
                Case("ForwardBatch without layers", () => empty.ForwardBatch(new double[1, 0]), typeof(InvalidOperationException), null),
                Case("TrainBatch without layers", () => empty.TrainBatch(new double[0], new double[0], 1, 0.1), typeof(InvalidOperationException), null),
                Case("Save(null)", () => network.Save(null), typeof(ArgumentNullException), "path"),
                Case("Load(null)", () => Network.Load(null), typeof(ArgumentNullException), "path"),
                Case("FromBytes(null)", () => Network.FromBytes(null), typeof(ArgumentNullException), "bytes"),
            };

            byte[] saved = network.ToBytes();
            foreach (var c in cases)
            {
                Exception e = null;
                try { c.Item2(); }
                catch (Exception caught) { e = caught; }
                if (e == null || e.GetType() != c.Item3)
                {
                    Fail(c.Item1 + ": expected " + c.Item3.Name + ", got " + (e == null ? "nothing" : e.GetType().Name + ": " + e.Message));
                    continue;
                }
                var argument = e as ArgumentException;
                if (c.Item4 != null) Check(argument.ParamName == c.Item4, c.Item1 + ": names " + c.Item4 + ", not " + argument.ParamName);
                Check(e.Message.Length > 20, c.Item1 + ": says what is wrong");
            }
            Check(saved.SequenceEqual(network.ToBytes()), "refused calls changed nothing");
            Check(network.Layers.Count == 2 && empty.Layers.Count == 0, "refused AddDense added nothing");
        }
    }

    static Tuple<string, Action, Type, string> Case(string name, Action action, Type type, string parameter)
    {
        return Tuple.Create(name, action, type, parameter);
    }

    static void LibraryRefusals()
    {
        // A handle freed behind the binding's back: the arguments pass, the library says no.
        var network = Build(1, 2, 1, Activation.Linear);
        NativeMethods.NN_Free(network.Handle);
        var e = Throws<InvalidOperationException>(() => network.Forward(new double[2]), "Forward on a freed handle");
        Check(e != null && e.Message.Contains("NN_Forward"), "the message names the call");
        Throws<InvalidOperationException>(() => network.TrainBatch(new double[2], new double[1], 1, 0.1), "TrainBatch on a freed handle");
        Throws<InvalidOperationException>(() => network.SetWeights(0, new double[2], new double[1]), "SetWeights on a freed handle");
        Throws<InvalidOperationException>(() => { var n = network.InputSize; }, "InputSize on a freed handle");
        Throws<InvalidOperationException>(() => network.AddDense(1, 1, Activation.Tanh), "AddDense on a freed handle");
        Check(network.Layers.Count == 1, "a refused AddDense adds no layer");
        network.Dispose();
    }

    static void DisposeSemantics()
    {
        var network = Build(1, 2, 3, Activation.Tanh, 3, 1, Activation.Linear);
        int handle = network.Handle;
        Check(NativeMethods.NN_InputSize(handle) == 2, "the library knows the network");
        network.Dispose();
        Check(network.IsDisposed, "IsDisposed");
        Check(NativeMethods.NN_InputSize(handle) == 0, "Dispose frees the library's network");
        network.Dispose();

        string path = Path.Combine(scratch, "disposed.tarvelo");
        var calls = new List<KeyValuePair<string, Action>>
        {
            Call("Handle", () => { var h = network.Handle; }),
            Call("Layers", () => { var l = network.Layers; }),
            Call("InputSize", () => { var n = network.InputSize; }),
            Call("OutputSize", () => { var n = network.OutputSize; }),
            Call("AddDense", () => network.AddDense(1, 1, Activation.Linear)),
            Call("Forward", () => network.Forward(new double[2])),
            Call("Forward into y", () => network.Forward(new double[2], new double[1])),
            Call("TrainOne", () => network.TrainOne(new double[2], new double[1], 0.1)),
            Call("ForwardBatch flat", () => network.ForwardBatch(new double[2], 1)),
            Call("ForwardBatch rows", () => network.ForwardBatch(new double[1, 2])),
            Call("TrainBatch flat", () => network.TrainBatch(new double[2], new double[1], 1, 0.1)),
            Call("TrainBatch rows", () => network.TrainBatch(new double[1, 2], new double[1, 1], 0.1)),
            Call("GetWeights", () => { double[] w, b; network.GetWeights(0, out w, out b); }),
            Call("SetWeights", () => network.SetWeights(0, new double[6], new double[3])),
            Call("ToBytes", () => network.ToBytes()),
            Call("Save", () => network.Save(path)),
        };
        foreach (var call in calls)
            Throws<ObjectDisposedException>(call.Value, call.Key + " after Dispose");
        Check(!File.Exists(path), "Save after Dispose writes no file");

        using (network = new Network()) handle = network.Handle;
        Check(network.IsDisposed, "using disposes");
    }

    static KeyValuePair<string, Action> Call(string name, Action action)
    {
        return new KeyValuePair<string, Action>(name, action);
    }

    static void Finalizer()
    {
        // Made and dropped on a thread that then ends, so that no stack slot
        // the collector scans still holds the network.
        int handle = 0;
        var thread = new Thread(() =>
        {
            var network = new Network();
            network.AddDense(4, 2, Activation.Tanh);
            handle = network.Handle;
        });
        thread.Start();
        thread.Join();
        Check(NativeMethods.NN_InputSize(handle) == 4, "the abandoned network is live until collected");
        for (int attempt = 0; attempt < 100 && NativeMethods.NN_InputSize(handle) != 0; ++attempt)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        Check(NativeMethods.NN_InputSize(handle) == 0, "the finalizer frees the library's network");
    }

    // ---- seeds ----

    static void Seeds()
    {
        // The values docs/model-file.md and the library agree on.
        using (var tanh = Build(1, 2, 1, Activation.Tanh))
        using (var linear = Build(1, 1, 1, Activation.Linear))
        {
            double[] w, b;
            tanh.GetWeights(0, out w, out b);
            Check(SameBits(w, new[] { -0.7053372338963685, 0.0899232141240987 }) && SameBits(b, new[] { 0.0 }), "seed 1, Tanh 2->1");
            linear.GetWeights(0, out w, out b);
            Check(SameBits(w, new[] { -0.9974974822229682 }), "seed 1, Linear 1->1");
        }

        object[] shape = { 3, 4, Activation.Relu, 4, 2, Activation.Sigmoid };
        using (var a = Build(7, shape))
        using (var b = Build(7, shape))
        using (var other = Build(8, shape))
        {
            Check(SameWeights(a, b), "the same seed gives the same bits");
            double[] wa, ba, wo, bo;
            a.GetWeights(0, out wa, out ba);
            other.GetWeights(0, out wo, out bo);
            Check(wa.Zip(wo, (p, q) => Bits(p) != Bits(q)).All(differs => differs), "another seed gives other weights");
            Check(ba.All(v => Bits(v) == 0), "biases start at +0");
        }

        // Draw continues one state from layer to layer, as the network does.
        using (var network = Build(11, 3, 5, Activation.Relu, 5, 2, Activation.BipolarSigmoid))
        {
            uint state = 11;
            double[] first = WeightGenerator.Draw(ref state, 3, 5, Activation.Relu);
            double[] second = WeightGenerator.Draw(ref state, 5, 2, Activation.BipolarSigmoid);
            double[] w, b;
            network.GetWeights(0, out w, out b);
            Check(SameBits(w, first), "Draw gives layer 0's weights");
            network.GetWeights(1, out w, out b);
            Check(SameBits(w, second), "Draw continues into layer 1's weights");
            Check(first.All(v => Math.Abs(v) <= Math.Sqrt(2.0 / 3)) && first.Any(v => Math.Abs(v) > Math.Sqrt(1.0 / 3)),
                  "Relu's weights reach beyond sqrt(1/fan), within sqrt(2/fan)");
        }

        // Neither a refused AddDense nor other networks' draws on the same
        // thread move a seeded network's sequence.
        using (var plain = Build(5, 2, 3, Activation.Tanh, 3, 1, Activation.Linear))
        using (var interrupted = Build(5, 2, 3, Activation.Tanh))
        {
            try { interrupted.AddDense(4, 1, Activation.Linear); }
            catch (ArgumentException) { }
            using (var unseeded = new Network()) unseeded.AddDense(6, 6, Activation.Tanh);
            interrupted.AddDense(3, 1, Activation.Linear);
            Check(SameWeights(plain, interrupted), "the seeded sequence depends on the seed alone");
        }
    }

    static void SeedOneIsAFreshThread()
    {
        object[] shape = { 3, 5, Activation.Relu, 5, 2, Activation.Tanh, 2, 1, Activation.Linear };
        var fromThread = new List<double[]>();
        Exception failure = null;
        var thread = new Thread(() =>
        {
            try
            {
                using (var network = new Network())
                {
                    for (int i = 0; i < shape.Length; i += 3)
                        network.AddDense((int)shape[i], (int)shape[i + 1], (Activation)shape[i + 2]);
                    for (int k = 0; k < network.Layers.Count; ++k)
                    {
                        double[] w, b;
                        network.GetWeights(k, out w, out b);
                        fromThread.Add(w);
                    }
                }
            }
            catch (Exception e)
            {
                failure = e;
            }
        });
        thread.Start();
        thread.Join();
        Check(failure == null, "the thread built its network: " + failure);
        using (var seeded = Build(1, shape))
        {
            for (int k = 0; k < fromThread.Count; ++k)
            {
                double[] w, b;
                seeded.GetWeights(k, out w, out b);
                Check(SameBits(w, fromThread[k]), "layer " + k + " has the fresh thread's bits");
            }
            Check(fromThread.Count == 3, "three layers compared");
        }
    }

    // ---- model files ----

    // docs/model-file.md's example: seed 1, one Tanh layer of 2 inputs and 1 output.
    static readonly byte[] Example = Hex(
        "54 41 52 56 45 4c 4f 00 01 00 00 00 01 00 00 00" +
        "02 00 00 00 01 00 00 00 02 00 00 00 5b 8d 07 64" +
        "1f 92 e6 bf 04 70 d0 2f 35 05 b7 3f 00 00 00 00" +
        "00 00 00 00 ff 92 f9 bd");

    static byte[] Hex(string text)
    {
        return text.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries)
                   .SelectMany(pair => Enumerable.Range(0, pair.Length / 2).Select(i => Convert.ToByte(pair.Substring(2 * i, 2), 16)))
                   .ToArray();
    }

    // CRC-32 of zlib, written apart from the binding's so that each checks the other.
    static uint Crc32(byte[] bytes, int count)
    {
        uint c = 0xFFFFFFFFu;
        for (int i = 0; i < count; ++i)
        {
            c ^= bytes[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        return ~c;
    }

    static byte[] WithChecksum(byte[] bytes)
    {
        byte[] copy = (byte[])bytes.Clone();
        PutU32(copy, copy.Length - 4, Crc32(copy, copy.Length - 4));
        return copy;
    }

    static void PutU32(byte[] bytes, int at, uint value)
    {
        for (int i = 0; i < 4; ++i) bytes[at + i] = (byte)(value >> (8 * i));
    }

    static byte[] Patched(byte[] bytes, int at, uint value, bool fixChecksum)
    {
        byte[] copy = (byte[])bytes.Clone();
        PutU32(copy, at, value);
        return fixChecksum ? WithChecksum(copy) : copy;
    }

    // A file of the given version and layer table, parameterCount zero
    // doubles, and a correct checksum.
    static byte[] Model(uint version, uint[] table, long parameterCount)
    {
        var bytes = new List<byte>(Encoding.ASCII.GetBytes("TARVELO\0"));
        foreach (uint v in new[] { version, (uint)(table.Length / 3) }.Concat(table))
            bytes.AddRange(BitConverter.GetBytes(v));
        bytes.AddRange(new byte[8 * parameterCount + 4]);
        return WithChecksum(bytes.ToArray());
    }

    static void DocsExampleBytes()
    {
        Check(Crc32(Encoding.ASCII.GetBytes("123456789"), 9) == 0xCBF43926u, "the tests' CRC-32 is zlib's");
        using (var network = Build(1, 2, 1, Activation.Tanh))
        {
            Check(network.ToBytes().SequenceEqual(Example), "ToBytes gives the 56 bytes of docs/model-file.md: " + BitConverter.ToString(network.ToBytes()));
            string path = Path.Combine(scratch, "example.tarvelo");
            network.Save(path);
            Check(File.ReadAllBytes(path).SequenceEqual(Example), "Save writes them");
            using (var loaded = Network.Load(path))
            {
                Check(SameWeights(network, loaded) && loaded.Layers[0].Activation == Activation.Tanh, "Load reads them back");
                Check(loaded.ToBytes().SequenceEqual(Example), "and writes them again");
            }
        }
        using (var empty = new Network())
        {
            byte[] bytes = empty.ToBytes();
            Check(bytes.Length == 20 && bytes.SequenceEqual(Model(1, new uint[0], 0)), "a network without layers is 20 bytes");
            using (var loaded = Network.FromBytes(bytes))
                Check(loaded.Layers.Count == 0 && loaded.InputSize == 0, "and loads as one");
        }
    }

    static void RoundTrip()
    {
        double[,] inputs = { { 0.5, -1, 2 }, { -3, 0.25, 0 }, { 1, 1, -1 } };
        double[,] targets = { { 0.1, 0.9 }, { 0.4, -0.6 }, { 0.8, 0.2 } };
        using (var network = Build(3, 3, 4, Activation.Sigmoid, 4, 4, Activation.Relu, 4, 3, Activation.Tanh,
                                   3, 5, Activation.Linear, 5, 2, Activation.BipolarSigmoid))
        {
            for (int epoch = 0; epoch < 20; ++epoch) network.TrainBatch(inputs, targets, 0.05);
            string path = Path.Combine(scratch, "every-activation.tarvelo");
            network.Save(path);
            byte[] bytes = File.ReadAllBytes(path);
            using (var loaded = Network.Load(path))
            {
                Check(string.Join("; ", loaded.Layers) == string.Join("; ", network.Layers), "the layers and activations: " + string.Join("; ", loaded.Layers));
                Check(SameWeights(network, loaded), "every weight and bias, bit for bit");
                double[] bias;
                double[] unused;
                loaded.GetWeights(4, out unused, out bias);
                Check(bias.Any(v => v != 0), "trained biases are among them");
                double[,] a = network.ForwardBatch(inputs), b = loaded.ForwardBatch(inputs);
                Check(SameBits(Flat(a), Flat(b)), "the same outputs, bit for bit");
                Check(loaded.ToBytes().SequenceEqual(bytes), "the loaded network writes the same bytes");
                network.TrainBatch(inputs, targets, 0.05);
                loaded.TrainBatch(inputs, targets, 0.05);
                Check(SameWeights(network, loaded), "and trains on to the same bits");
            }
        }
    }

    // mcs leaves a constant -0.0 out of array initializers (it equals the
    // default 0.0), so the tests make it from its bits.
    static readonly double NegativeZero = BitConverter.Int64BitsToDouble(long.MinValue);

    static void SpecialValues()
    {
        double[] special =
        {
            NegativeZero, BitConverter.Int64BitsToDouble(0x7FF8000000000123), BitConverter.Int64BitsToDouble(unchecked((long)0xFFF8000000000001)),
            double.PositiveInfinity, double.NegativeInfinity, double.Epsilon,
        };
        using (var network = Build(1, 3, 2, Activation.Linear))
        {
            network.SetWeights(0, special, new[] { double.NaN, NegativeZero });
            byte[] bytes = network.ToBytes();
            Check(BitConverter.ToInt64(bytes, 28 + 8) == 0x7FF8000000000123, "a NaN's payload is written as it is");
            var refused = Throws<ModelFileException>(() => Network.FromBytes(bytes), "NaN weights are refused by default");
            Check(refused != null && refused.Problem == "non-finite weight" && refused.Offset == 36,
                  "the first non-finite value, weight 1 at byte 36: " + (refused == null ? "" : refused.Message));
            using (var loaded = Network.FromBytes(bytes, allowNonFinite: true))
            {
                double[] w, b;
                loaded.GetWeights(0, out w, out b);
                Check(SameBits(w, special) && Bits(b[1]) == long.MinValue, "allowed, every bit survives");
                Check(loaded.ToBytes().SequenceEqual(bytes), "and is written back unchanged");
            }
        }
    }

    static void FailedSave()
    {
        string path = Path.Combine(scratch, "kept.tarvelo");
        File.WriteAllText(path, "an older file");
        var network = Build(1, 2, 1, Activation.Linear);
        NativeMethods.NN_Free(network.Handle);
        Throws<InvalidOperationException>(() => network.Save(path), "a save whose weights cannot be read");
        Check(File.ReadAllText(path) == "an older file", "the file there before is untouched");
        string missing = Path.Combine(scratch, "no such folder", "a.tarvelo");
        network.Dispose();
        using (var live = Build(1, 2, 1, Activation.Linear))
            Throws<DirectoryNotFoundException>(() => live.Save(missing), "a save into a missing folder");
        Check(!File.Exists(missing), "leaves no file");
    }

    static int ThrowawayHandle()
    {
        using (var network = new Network()) return network.Handle;
    }

    // Refuses bytes with the expected problem and offset (any, when problem
    // is null), and creates no network doing so.
    static void Refused(byte[] bytes, string problem, long offset, string what)
    {
        int before = ThrowawayHandle();
        ModelFileException e = null;
        try
        {
            using (Network.FromBytes(bytes, name: "hostile.tarvelo")) { }
            Fail(what + ": loaded");
        }
        catch (ModelFileException caught)
        {
            e = caught;
        }
        catch (Exception other)
        {
            Fail(what + ": threw " + other.GetType().Name + ": " + other.Message);
        }
        int after = ThrowawayHandle();
        Check(after == before + 1, what + ": no network was created (handles " + before + ", " + after + ")");
        if (e == null) return;
        if (problem != null)
            Check(e.Problem == problem && e.Offset == offset,
                  what + ": expected " + problem + " at byte " + offset + ", got: " + e.Message);
        Check(e.FileName == "hostile.tarvelo" && e.Message.StartsWith("hostile.tarvelo: " + e.Problem + " at byte " + e.Offset + ": ")
              && e.Message.Length > 40, what + ": the message names the file, the problem and the offset: " + e.Message);
    }

    static void CutFiles()
    {
        for (int length = 0; length < Example.Length; ++length)
        {
            long offset = length < 20 ? 0 : length < 32 ? 16 : 28;
            Refused(Example.Take(length).ToArray(), "truncated", offset, "cut to " + length + " bytes");
        }
    }

    static void ChangedBytes()
    {
        foreach (byte mask in new byte[] { 0xFF, 0x01 })
            for (int at = 0; at < Example.Length; ++at)
            {
                byte[] changed = (byte[])Example.Clone();
                changed[at] ^= mask;
                Refused(changed, null, 0, string.Format("byte {0} XOR 0x{1:X2}", at, mask));
            }
    }

    static void HostileFiles()
    {
        const uint Max = 2147483647;
        var cases = new[]
        {
            Hostile("a PNG", Hex("89 50 4e 47 0d 0a 1a 0a 00 00 00 0d 49 48 44 52 00 00 00 00 00"), "not a Tarvelo model file", 0),
            Hostile("magic ending in 01", Patched(Example, 4, 0x014F4C45, true), "not a Tarvelo model file", 7),
            Hostile("version 2", Patched(Example, 8, 2, true), "unknown format version", 8),
            Hostile("version 0", Patched(Example, 8, 0, true), "unknown format version", 8),
            Hostile("version 1 big-endian", Patched(Example, 8, 0x01000000, true), "unknown format version", 8),
            Hostile("2^32-1 layers", Patched(Example, 12, uint.MaxValue, true), "truncated", 16),
            Hostile("0x15555556 layers, whose table wraps to 8 bytes in 32 bits", Patched(Example, 12, 0x15555556, true), "truncated", 16),
            Hostile("2 layers in a file of one", Patched(Example, 12, 2, true), "truncated", 40),
            Hostile("2^31-1 inputs", Model(1, new uint[] { Max, 1, 3 }, 0), "truncated", 28),
            Hostile("2^31 inputs", Model(1, new uint[] { Max + 1, 1, 3 }, 0), "too large", 16),
            Hostile("2^32-1 inputs", Model(1, new uint[] { uint.MaxValue, 1, 3 }, 0), "too large", 16),
            Hostile("2^31 inputs, 0 outputs", Model(1, new uint[] { Max + 1, 0, 3 }, 0), "too large", 16),
            Hostile("2^32-1 inputs, 0 outputs", Model(1, new uint[] { uint.MaxValue, 0, 3 }, 0), "too large", 16),
            Hostile("2^31 outputs", Model(1, new uint[] { 1, Max + 1, 3 }, 0), "too large", 20),
            Hostile("2^32-1 outputs", Model(1, new uint[] { 0, uint.MaxValue, 3 }, 0), "too large", 20),
            Hostile("65536 x 65536, 0 in 32 bits", Model(1, new uint[] { 65536, 65536, 3 }, 0), "too large", 16),
            Hostile("46341 x 46341", Model(1, new uint[] { 46341, 46341, 3 }, 0), "too large", 16),
            Hostile("46340 x 46340", Model(1, new uint[] { 46340, 46340, 3 }, 0), "truncated", 28),
            Hostile("second layer too large", Model(1, new uint[] { 1, 2, 3, Max + 1, 1, 3 }, 4), "too large", 28),
            Hostile("second layer's parameters cut", Model(1, new uint[] { 1, 2, 3, 2, 2, 3 }, 7), "truncated", 72),
            Hostile("one byte after the checksum", Example.Concat(new byte[1]).ToArray(), "overlong", 56),
            Hostile("overlong and a bad checksum", Example.Concat(new byte[9]).ToArray(), "overlong", 56),
            Hostile("checksum off by one", Patched(Example, 52, 0xBDF99300, false), "bad checksum", 52),
            Hostile("a weight changed", Patched(Example, 32, 0, false), "bad checksum", 52),
            Hostile("activation 5 with a bad checksum", Patched(Example, 24, 5, false), "bad checksum", 52),
            Hostile("activation 5", Patched(Example, 24, 5, true), "unknown activation", 24),
            Hostile("activation 2^32-1", Patched(Example, 24, uint.MaxValue, true), "unknown activation", 24),
            Hostile("2 -> 3 then 2 -> 1", Model(1, new uint[] { 2, 3, 0, 2, 1, 0 }, 6 + 3 + 2 + 1), "does not fit", 28),
            Hostile("does not fit after an unknown activation", Model(1, new uint[] { 2, 3, 0, 2, 1, 9 }, 12), "unknown activation", 36),
            Hostile("an infinite bias", WithChecksum(Patched(Patched(Example, 44, 0, false), 48, 0x7FF00000, false)), "non-finite weight", 44),
        };
        foreach (var c in cases) Refused(c.Item2, c.Item3, c.Item4, c.Item1);
        byte[] nanWeight = WithChecksum(Patched(Patched(Example, 36, 1, false), 40, 0xFFF80000, false));
        Refused(nanWeight, "non-finite weight", 36, "a NaN weight");

        // The limits are the product's and each width's, not less: these load.
        using (var wide = Network.FromBytes(Model(1, new uint[] { Max, 0, 1, 0, 2, 4 }, 2)))
            Check(wide.InputSize == (int)Max && wide.OutputSize == 2, "2147483647 -> 0 -> 2 loads");
        using (var nan = Network.FromBytes(nanWeight, allowNonFinite: true))
        {
            double[] w, b;
            nan.GetWeights(0, out w, out b);
            Check(Bits(w[1]) == unchecked((long)0xFFF8000000000001), "allowNonFinite loads the NaN weight as it is");
        }
    }

    static Tuple<string, byte[], string, long> Hostile(string name, byte[] bytes, string problem, long offset)
    {
        return Tuple.Create(name, bytes, problem, offset);
    }

    static void RefusalsFromDisk()
    {
        string path = Path.Combine(scratch, "cut.tarvelo");
        File.WriteAllBytes(path, Example.Take(40).ToArray());
        int before = ThrowawayHandle();
        var e = Throws<ModelFileException>(() => Network.Load(path), "Load of a cut file");
        Check(e != null && e.Message.StartsWith(path + ": truncated at byte 28: "), "the message begins with the path: " + (e == null ? "" : e.Message));
        Check(e is IOException, "a refused file is an IOException");
        Throws<FileNotFoundException>(() => Network.Load(Path.Combine(scratch, "missing.tarvelo")), "Load of a missing file");
        Check(ThrowawayHandle() == before + 1, "neither created a network");
    }

    static void MonitorCalls()
    {
        // Each entry point resolves and returns; the history has no reader to check it with.
        Tarvelo.Monitor.Clear();
        Tarvelo.Monitor.SetMaxPoints(5);
        Tarvelo.Monitor.SetFixedScale(0.0, 2.0);
        Tarvelo.Monitor.SetAutoScale();
        Tarvelo.Monitor.Push(0.5);
        Tarvelo.Monitor.Push(double.NaN);
        Tarvelo.Monitor.Show();
        Tarvelo.Monitor.Hide();
        Tarvelo.Monitor.Show(false);
        Tarvelo.Monitor.SetMaxPoints(1000);
        Tarvelo.Monitor.Clear();
    }
}
