// NUnit fixtures of the C# binding against the built library: every
// operation, the checks before each call, calls the library refuses,
// dispose and the finalizer, and seeded weights. The model file's are in
// ModelFileTests.cs.
//
//   mcs -target:library -r:Tarvelo.Net.dll -r:nunit.framework.dll -out:NetworkTests.dll \
//       csharp/tests/*Tests.cs csharp/tests/TestSupport.cs
//   LD_LIBRARY_PATH=build/linux TARVELO_MODEL_CORPUS=contract/model_files nunit-console -noshadow NetworkTests.dll
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using NUnit.Framework;
using Tarvelo;
using static Support;

[TestFixture]
public class OperationTests
{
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

    [Test]
    public void ForwardFormsAgreeBitForBit()
    {
        using (var network = Build(5, 2, 3, Activation.Relu, 3, 1, Activation.Sigmoid))
        {
            Assert.That(network.Handle, Is.GreaterThan(0));
            Assert.AreEqual(2, network.InputSize);
            Assert.AreEqual(1, network.OutputSize);
            Assert.AreEqual("2 -> 3 Relu; 3 -> 1 Sigmoid", string.Join("; ", network.Layers));

            double[,] batch = network.ForwardBatch(XorInputs);
            double[] flat = network.ForwardBatch(Flat(XorInputs), 4);
            Assert.AreEqual(new[] { 4, 1 }, new[] { batch.GetLength(0), batch.GetLength(1) }, "ForwardBatch gives 4 rows of 1");
            for (int i = 0; i < 4; ++i)
            {
                double[] y = network.Forward(Row(XorInputs, i));
                var into = new double[1];
                network.Forward(Row(XorInputs, i), into);
                Assert.AreEqual(Bits(batch[i, 0]), Bits(y[0]), "row " + i + ": Forward and ForwardBatch of rows");
                Assert.AreEqual(Bits(batch[i, 0]), Bits(flat[i]), "row " + i + ": ForwardBatch flat");
                Assert.AreEqual(Bits(y[0]), Bits(into[0]), "row " + i + ": Forward into y");
            }
        }
    }

    [Test]
    public void TrainOneReportsTheErrorBeforeItsStep()
    {
        using (var network = Build(5, 2, 3, Activation.Relu, 3, 1, Activation.Sigmoid))
        {
            double[] before = network.Forward(new[] { 1.0, 0.0 });
            double mse = network.TrainOne(new[] { 1.0, 0.0 }, new[] { 1.0 }, 0.5);
            Assert.AreEqual((before[0] - 1) * (before[0] - 1), mse);
            Assert.That(network.Forward(new[] { 1.0, 0.0 })[0], Is.GreaterThan(before[0]), "the step moves the output toward the target");
        }
    }

    // Both TrainBatch forms take rows as TrainOne takes samples, in order.
    [Test]
    public void TrainBatchIsTrainOneRowByRow()
    {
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
            AssertSameWeights(a, b);
            AssertSameWeights(a, c);
            Assert.AreEqual(Bits(meanA), Bits(meanB), "both TrainBatch forms report the same mean");
            Assert.AreEqual(sumC / 4, meanA, 1e-15, "the mean is the mean of the samples' errors");
        }
    }

    [Test]
    public void WeightsAreRowMajorByOutput()
    {
        using (var network = Build(1, 2, 2, Activation.Linear))
        {
            network.SetWeights(0, new[] { 1.0, 2.0, 3.0, 4.0 }, new[] { 10.0, 20.0 });
            // output i = sum of w[i*inputs + j] x[j] + b[i]
            Assert.AreEqual(new[] { 211.0, 423.0 }, network.Forward(new[] { 1.0, 100.0 }));
            double[] w, b;
            network.GetWeights(0, out w, out b);
            AssertSameBits(new[] { 1.0, 2.0, 3.0, 4.0 }, w, "weights");
            AssertSameBits(new[] { 10.0, 20.0 }, b, "biases");
        }
    }

    // Empty arrays cross the boundary as well as full ones. The library
    // builds layers of width 0; a model file holds none.
    [Test]
    public void ZeroWidthLayers()
    {
        using (var network = Build(1, 3, 0, Activation.Tanh, 0, 2, Activation.Linear))
        {
            network.SetWeights(1, new double[0], new[] { 0.25, -4.0 });
            AssertSameBits(new[] { 0.25, -4.0 }, network.Forward(new double[3]), "a 3-0-2 network gives its last biases");
            network.TrainOne(new double[3], new[] { 0.25, -4.0 }, 0.1);
            Assert.AreEqual(4, network.ForwardBatch(new double[2, 3]).Length, "ForwardBatch through a zero-width layer");
            var e = Assert.Throws<InvalidOperationException>(() => network.ToBytes());
            Assert.AreEqual("layer 0 has 0 outputs, at least 1: a model file holds no empty layer", e.Message);
        }
        using (var network = Build(1, 2, 0, Activation.Relu))
        {
            Assert.AreEqual(0, network.Forward(new double[2]).Length, "no outputs");
            Assert.AreEqual(0.0, network.TrainBatch(new double[3, 2], new double[3, 0], 0.1), "a batch without outputs has no finite error");
        }
    }

    // Each entry point resolves and returns; the history has no reader to check it with.
    [Test]
    public void MonitorEntryPoints()
    {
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

// Every call checks its arguments before the library sees them: a mistake
// throws the exception that names the argument, and changes nothing.
[TestFixture]
public class ArgumentTests
{
    // network is 2 -> 3 Tanh -> 1 Linear; empty has no layers.
    public delegate void Call(Network network, Network empty);

    static TestCaseData Case(string name, Call call, Type type, string parameter)
    {
        return new TestCaseData(call, type, parameter).SetName(name);
    }

    static IEnumerable<TestCaseData> Mistakes()
    {
        double[] x = { 0.5, -0.5 }, t = { 1 };
        yield return Case("negative inputs", (n, e) => n.AddDense(-1, 2, Activation.Linear), typeof(ArgumentOutOfRangeException), "inputs");
        yield return Case("negative outputs", (n, e) => n.AddDense(1, -2, Activation.Linear), typeof(ArgumentOutOfRangeException), "outputs");
        yield return Case("activation 7", (n, e) => n.AddDense(1, 1, (Activation)7), typeof(ArgumentOutOfRangeException), "activation");
        yield return Case("inputs after 1 output", (n, e) => n.AddDense(2, 1, Activation.Linear), typeof(ArgumentException), "inputs");
        yield return Case("65536 x 65536 weights", (n, e) => e.AddDense(65536, 65536, Activation.Linear), typeof(ArgumentException), "outputs");
        yield return Case("Forward(null)", (n, e) => n.Forward(null), typeof(ArgumentNullException), "x");
        yield return Case("Forward with 3 inputs", (n, e) => n.Forward(new double[3]), typeof(ArgumentException), "x");
        yield return Case("Forward into 2 outputs", (n, e) => n.Forward(x, new double[2]), typeof(ArgumentException), "y");
        yield return Case("TrainOne with 1 input", (n, e) => n.TrainOne(new double[1], t, 0.1), typeof(ArgumentException), "x");
        yield return Case("TrainOne with 2 targets", (n, e) => n.TrainOne(x, new double[2], 0.1), typeof(ArgumentException), "target");
        yield return Case("TrainOne(x, null)", (n, e) => n.TrainOne(x, null, 0.1), typeof(ArgumentNullException), "target");
        yield return Case("ForwardBatch of 0 rows", (n, e) => n.ForwardBatch(new double[0], 0), typeof(ArgumentOutOfRangeException), "count");
        yield return Case("ForwardBatch of 5 values as 2 rows", (n, e) => n.ForwardBatch(new double[5], 2), typeof(ArgumentException), "inputs");
        yield return Case("ForwardBatch(null)", (n, e) => n.ForwardBatch(null, 1), typeof(ArgumentNullException), "inputs");
        yield return Case("ForwardBatch of [0, 2]", (n, e) => n.ForwardBatch(new double[0, 2]), typeof(ArgumentException), "inputs");
        yield return Case("ForwardBatch of [2, 3]", (n, e) => n.ForwardBatch(new double[2, 3]), typeof(ArgumentException), "inputs");
        yield return Case("TrainBatch flat, 3 targets for 2 rows", (n, e) => n.TrainBatch(new double[4], new double[3], 2, 0.1), typeof(ArgumentException), "targets");
        yield return Case("TrainBatch flat, count -1", (n, e) => n.TrainBatch(new double[4], new double[2], -1, 0.1), typeof(ArgumentOutOfRangeException), "count");
        yield return Case("TrainBatch rows 2 vs 3", (n, e) => n.TrainBatch(new double[2, 2], new double[3, 1], 0.1), typeof(ArgumentException), "targets");
        yield return Case("TrainBatch targets 2 wide", (n, e) => n.TrainBatch(new double[2, 2], new double[2, 2], 0.1), typeof(ArgumentException), "targets");
        yield return Case("TrainBatch inputs 3 wide", (n, e) => n.TrainBatch(new double[2, 3], new double[2, 1], 0.1), typeof(ArgumentException), "inputs");
        yield return Case("GetWeights of layer 2", (n, e) => { double[] w, b; n.GetWeights(2, out w, out b); }, typeof(ArgumentOutOfRangeException), "layer");
        yield return Case("GetWeights of layer -1", (n, e) => { double[] w, b; n.GetWeights(-1, out w, out b); }, typeof(ArgumentOutOfRangeException), "layer");
        yield return Case("SetWeights with 5 weights", (n, e) => n.SetWeights(0, new double[5], new double[3]), typeof(ArgumentException), "weights");
        yield return Case("SetWeights with 2 biases", (n, e) => n.SetWeights(0, new double[6], new double[2]), typeof(ArgumentException), "biases");
        yield return Case("SetWeights(null)", (n, e) => n.SetWeights(1, null, new double[1]), typeof(ArgumentNullException), "weights");
        yield return Case("SetWeights on layer 2", (n, e) => n.SetWeights(2, new double[0], new double[0]), typeof(ArgumentOutOfRangeException), "layer");
        yield return Case("Draw with negative outputs", (n, e) => { uint s = 1; WeightGenerator.Draw(ref s, 1, -1, Activation.Relu); }, typeof(ArgumentOutOfRangeException), "outputs");
        yield return Case("Forward without layers", (n, e) => e.Forward(new double[0]), typeof(InvalidOperationException), null);
        yield return Case("TrainOne without layers", (n, e) => e.TrainOne(new double[0], new double[0], 0.1), typeof(InvalidOperationException), null);
        yield return Case("ForwardBatch without layers", (n, e) => e.ForwardBatch(new double[1, 0]), typeof(InvalidOperationException), null);
        yield return Case("TrainBatch without layers", (n, e) => e.TrainBatch(new double[0], new double[0], 1, 0.1), typeof(InvalidOperationException), null);
        yield return Case("Save(null)", (n, e) => n.Save(null), typeof(ArgumentNullException), "path");
        yield return Case("Load(null)", (n, e) => Network.Load(null), typeof(ArgumentNullException), "path");
        yield return Case("FromBytes(null)", (n, e) => Network.FromBytes(null), typeof(ArgumentNullException), "bytes");
    }

    [TestCaseSource("Mistakes")]
    public void IsRefusedBeforeTheCall(Call call, Type type, string parameter)
    {
        using (var network = Build(3, 2, 3, Activation.Tanh, 3, 1, Activation.Linear))
        using (var empty = new Network())
        {
            byte[] before = network.ToBytes();
            Exception e = null;
            try { call(network, empty); }
            catch (Exception caught) { e = caught; }
            Assert.IsNotNull(e, "threw nothing, expected " + type.Name);
            Assert.AreEqual(type, e.GetType(), e.Message);
            if (parameter != null) Assert.AreEqual(parameter, ((ArgumentException)e).ParamName);
            Assert.That(e.Message.Length, Is.GreaterThan(20), "says what is wrong");
            CollectionAssert.AreEqual(before, network.ToBytes(), "the refused call changed nothing");
            Assert.AreEqual(2, network.Layers.Count, "a refused AddDense adds nothing");
            Assert.AreEqual(0, empty.Layers.Count, "a refused AddDense adds nothing");
        }
    }

    // A handle freed behind the binding's back: the arguments pass, the library says no.
    [Test]
    public void CallsTheLibraryRefusesThrowInvalidOperationException()
    {
        var network = Build(1, 2, 1, Activation.Linear);
        NativeMethods.NN_Free(network.Handle);
        var e = Assert.Throws<InvalidOperationException>(() => network.Forward(new double[2]));
        StringAssert.Contains("NN_Forward", e.Message, "the message names the call");
        Assert.Throws<InvalidOperationException>(() => network.TrainBatch(new double[2], new double[1], 1, 0.1));
        Assert.Throws<InvalidOperationException>(() => network.SetWeights(0, new double[2], new double[1]));
        Assert.Throws<InvalidOperationException>(() => { var n = network.InputSize; });
        Assert.Throws<InvalidOperationException>(() => network.AddDense(1, 1, Activation.Tanh));
        Assert.AreEqual(1, network.Layers.Count, "a refused AddDense adds no layer");
        network.Dispose();
    }
}

[TestFixture]
public class LifetimeTests
{
    [Test]
    public void DisposeFreesTheLibrarysNetworkOnce()
    {
        var network = Build(1, 2, 3, Activation.Tanh, 3, 1, Activation.Linear);
        int handle = network.Handle;
        Assert.AreEqual(2, NativeMethods.NN_InputSize(handle), "the library knows the network");
        network.Dispose();
        Assert.IsTrue(network.IsDisposed);
        Assert.AreEqual(0, NativeMethods.NN_InputSize(handle), "Dispose frees the library's network");
        network.Dispose();

        using (network = new Network()) handle = network.Handle;
        Assert.IsTrue(network.IsDisposed, "using disposes");
    }

    static TestCaseData Use(string name, Action<Network, string> call)
    {
        return new TestCaseData(call).SetName(name + " after Dispose");
    }

    static IEnumerable<TestCaseData> Uses()
    {
        yield return Use("Handle", (n, p) => { var h = n.Handle; });
        yield return Use("Layers", (n, p) => { var l = n.Layers; });
        yield return Use("InputSize", (n, p) => { var s = n.InputSize; });
        yield return Use("OutputSize", (n, p) => { var s = n.OutputSize; });
        yield return Use("AddDense", (n, p) => n.AddDense(1, 1, Activation.Linear));
        yield return Use("Forward", (n, p) => n.Forward(new double[2]));
        yield return Use("Forward into y", (n, p) => n.Forward(new double[2], new double[1]));
        yield return Use("TrainOne", (n, p) => n.TrainOne(new double[2], new double[1], 0.1));
        yield return Use("ForwardBatch flat", (n, p) => n.ForwardBatch(new double[2], 1));
        yield return Use("ForwardBatch rows", (n, p) => n.ForwardBatch(new double[1, 2]));
        yield return Use("TrainBatch flat", (n, p) => n.TrainBatch(new double[2], new double[1], 1, 0.1));
        yield return Use("TrainBatch rows", (n, p) => n.TrainBatch(new double[1, 2], new double[1, 1], 0.1));
        yield return Use("GetWeights", (n, p) => { double[] w, b; n.GetWeights(0, out w, out b); });
        yield return Use("SetWeights", (n, p) => n.SetWeights(0, new double[6], new double[3]));
        yield return Use("ToBytes", (n, p) => n.ToBytes());
        yield return Use("Save", (n, p) => n.Save(p));
    }

    [TestCaseSource("Uses")]
    public void ThrowsObjectDisposedException(Action<Network, string> call)
    {
        string folder = NewFolder("disposed");
        try
        {
            var network = Build(1, 2, 3, Activation.Tanh, 3, 1, Activation.Linear);
            network.Dispose();
            Assert.Throws<ObjectDisposedException>(() => call(network, Path.Combine(folder, "disposed.tarvelo")));
            CollectionAssert.IsEmpty(Directory.GetFileSystemEntries(folder), "no file written");
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }

    // Made and dropped on a thread that then ends, so that no stack slot
    // the collector scans still holds the network.
    [Test]
    public void TheFinalizerFreesAnAbandonedNetwork()
    {
        int handle = 0;
        var thread = new Thread(() =>
        {
            var network = new Network();
            network.AddDense(4, 2, Activation.Tanh);
            handle = network.Handle;
        });
        thread.Start();
        thread.Join();
        Assert.AreEqual(4, NativeMethods.NN_InputSize(handle), "the abandoned network is live until collected");
        for (int attempt = 0; attempt < 100 && NativeMethods.NN_InputSize(handle) != 0; ++attempt)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        Assert.AreEqual(0, NativeMethods.NN_InputSize(handle), "the finalizer frees the library's network");
    }
}

[TestFixture]
public class SeedTests
{
    // The values docs/model-file.md and the library agree on.
    [Test]
    public void SeedOneGivesTheDocumentedWeights()
    {
        using (var tanh = Build(1, 2, 1, Activation.Tanh))
        using (var linear = Build(1, 1, 1, Activation.Linear))
        {
            double[] w, b;
            tanh.GetWeights(0, out w, out b);
            AssertSameBits(new[] { -0.7053372338963685, 0.0899232141240987 }, w, "seed 1, Tanh 2->1");
            AssertSameBits(new[] { 0.0 }, b, "bias");
            linear.GetWeights(0, out w, out b);
            AssertSameBits(new[] { -0.9974974822229682 }, w, "seed 1, Linear 1->1");
        }
    }

    [Test]
    public void TheSameSeedGivesTheSameBits()
    {
        object[] shape = { 3, 4, Activation.Relu, 4, 2, Activation.Sigmoid };
        using (var a = Build(7, shape))
        using (var b = Build(7, shape))
        using (var other = Build(8, shape))
        {
            AssertSameWeights(a, b);
            double[] wa, ba, wo, bo;
            a.GetWeights(0, out wa, out ba);
            other.GetWeights(0, out wo, out bo);
            Assert.IsTrue(wa.Zip(wo, (p, q) => Bits(p) != Bits(q)).All(differs => differs), "another seed gives other weights");
            Assert.IsTrue(ba.All(v => Bits(v) == 0), "biases start at +0");
        }
    }

    // Draw continues one state from layer to layer, as the network does.
    [Test]
    public void DrawGivesTheNetworksWeights()
    {
        using (var network = Build(11, 3, 5, Activation.Relu, 5, 2, Activation.BipolarSigmoid))
        {
            uint state = 11;
            double[] first = WeightGenerator.Draw(ref state, 3, 5, Activation.Relu);
            double[] second = WeightGenerator.Draw(ref state, 5, 2, Activation.BipolarSigmoid);
            double[] w, b;
            network.GetWeights(0, out w, out b);
            AssertSameBits(first, w, "layer 0");
            network.GetWeights(1, out w, out b);
            AssertSameBits(second, w, "Draw continues into layer 1");
            Assert.IsTrue(first.All(v => Math.Abs(v) <= Math.Sqrt(2.0 / 3)) && first.Any(v => Math.Abs(v) > Math.Sqrt(1.0 / 3)),
                          "Relu's weights reach beyond sqrt(1/fan), within sqrt(2/fan)");
        }
    }

    // Neither a refused AddDense nor other networks' draws on the same
    // thread move a seeded network's sequence.
    [Test]
    public void TheSequenceDependsOnTheSeedAlone()
    {
        using (var plain = Build(5, 2, 3, Activation.Tanh, 3, 1, Activation.Linear))
        using (var interrupted = Build(5, 2, 3, Activation.Tanh))
        {
            Assert.Throws<ArgumentException>(() => interrupted.AddDense(4, 1, Activation.Linear));
            using (var unseeded = new Network()) unseeded.AddDense(6, 6, Activation.Tanh);
            interrupted.AddDense(3, 1, Activation.Linear);
            AssertSameWeights(plain, interrupted);
        }
    }

    [Test]
    public void SeedOneIsTheLibrarysFirstNetworkOnAFreshThread()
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
        Assert.IsNull(failure, "the thread built its network");
        Assert.AreEqual(3, fromThread.Count, "three layers compared");
        using (var seeded = Build(1, shape))
        {
            for (int k = 0; k < fromThread.Count; ++k)
            {
                double[] w, b;
                seeded.GetWeights(k, out w, out b);
                AssertSameBits(fromThread[k], w, "layer " + k);
            }
        }
    }
}
