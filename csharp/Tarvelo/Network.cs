using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading;

namespace Tarvelo
{
    // A dense feed-forward network held by the native library, named by its
    // handle. Arguments are checked here first, so a mistake throws an
    // exception naming the argument; a call the library refuses all the same
    // throws InvalidOperationException.
    //
    // The library frees a network only when no call on it is running and
    // never reuses a handle, so a plain int handle is safe to free from any
    // thread: a stale one only makes later calls fail. Dispose frees it at
    // once; the finalizer frees a network that was never disposed.
    public sealed class Network : IDisposable
    {
        int handle;                                  // 0 once disposed
        readonly object sync = new object();         // guards layers and state
        readonly List<Layer> layers = new List<Layer>();
        readonly bool seeded;
        uint state;                                  // the seeded generator's state

        // A network whose layers draw their initial weights from the
        // library's generator of the calling thread, which starts at 1 on
        // every thread and is never reseeded.
        public Network() : this(false, 0)
        {
        }

        // A network whose layers draw their initial weights from its own
        // generator, started at seed (see WeightGenerator): the same seed
        // and layers give the same weights on any thread, in any order.
        // Seed 1 gives the weights the library gives the first network on a
        // new thread.
        public Network(uint seed) : this(true, seed)
        {
        }

        Network(bool seeded, uint seed)
        {
            this.seeded = seeded;
            state = seed;
            NativeLibraryLoader.Load();
            handle = Create();
            if (handle == 0)
                throw new InvalidOperationException("NN_Create returned 0: no handle is left or memory is exhausted");
        }

        // Apart from the constructor, and compiled only once the library has
        // been found: Mono binds a P/Invoke when it compiles its caller.
        [MethodImpl(MethodImplOptions.NoInlining)]
        static int Create()
        {
            return NativeMethods.NN_Create();
        }

        ~Network()
        {
            Free();
        }

        public void Dispose()
        {
            Free();
            GC.SuppressFinalize(this);
        }

        void Free()
        {
            int h = Interlocked.Exchange(ref handle, 0);
            if (h != 0) NativeMethods.NN_Free(h);
        }

        public bool IsDisposed
        {
            get { return Volatile.Read(ref handle) == 0; }
        }

        // The library's handle, for calling NativeMethods directly.
        public int Handle
        {
            get { return Live(); }
        }

        // The layers added so far, in order.
        public IReadOnlyList<Layer> Layers
        {
            get
            {
                lock (sync)
                {
                    Live();
                    return new ReadOnlyCollection<Layer>(layers.ToArray());
                }
            }
        }

        // The first layer's inputs, or 0 without layers.
        public int InputSize
        {
            get
            {
                int h = Live();
                int expected;
                lock (sync) expected = layers.Count == 0 ? 0 : layers[0].Inputs;
                int size = NativeMethods.NN_InputSize(h);
                GC.KeepAlive(this);
                if (size != expected) throw Refused("NN_InputSize");
                return size;
            }
        }

        // The last layer's outputs, or 0 without layers.
        public int OutputSize
        {
            get
            {
                int h = Live();
                int expected;
                lock (sync) expected = layers.Count == 0 ? 0 : layers[layers.Count - 1].Outputs;
                int size = NativeMethods.NN_OutputSize(h);
                GC.KeepAlive(this);
                if (size != expected) throw Refused("NN_OutputSize");
                return size;
            }
        }

        // Appends a layer; inputs must equal the previous layer's outputs.
        // A seeded network writes the layer's weights from its own generator
        // (biases 0); otherwise they are the library's.
        public void AddDense(int inputs, int outputs, Activation activation)
        {
            if (inputs < 0)
                throw new ArgumentOutOfRangeException("inputs", inputs, "a layer's width cannot be negative");
            if (outputs < 0)
                throw new ArgumentOutOfRangeException("outputs", outputs, "a layer's width cannot be negative");
            if (!Enum.IsDefined(typeof(Activation), activation))
                throw new ArgumentOutOfRangeException("activation", activation,
                    "the activation codes are 0 (Sigmoid) to 4 (BipolarSigmoid)");
            if ((long)inputs * outputs > int.MaxValue)
                throw new ArgumentException(string.Format(
                    "a layer of {0} inputs and {1} outputs has more than 2147483647 weights, " +
                    "more than the weight exports can pass", inputs, outputs), "outputs");
            lock (sync)
            {
                int h = Live();
                if (layers.Count > 0 && inputs != layers[layers.Count - 1].Outputs)
                    throw new ArgumentException(string.Format(
                        "inputs is {0}, and the last layer has {1} outputs", inputs,
                        layers[layers.Count - 1].Outputs), "inputs");
                uint next = state;
                double[] weights = seeded ? WeightGenerator.Draw(ref next, inputs, outputs, activation) : null;
                bool added = NativeMethods.NN_AddDense(h, inputs, outputs, (int)activation);
                GC.KeepAlive(this);
                if (!added) throw Refused("NN_AddDense");
                layers.Add(new Layer(inputs, outputs, activation));
                if (seeded)
                {
                    state = next;
                    bool written = NativeMethods.NN_SetWeights(h, layers.Count - 1, weights, weights.Length,
                                                               new double[outputs], outputs);
                    GC.KeepAlive(this);
                    if (!written) throw Refused("NN_SetWeights");
                }
            }
        }

        // One sample through the network.
        public double[] Forward(double[] x)
        {
            Layer first, last;
            Shape(out first, out last);
            var y = new double[last.Outputs];
            Forward(x, y);
            return y;
        }

        // One sample through the network, into y (the output width long).
        public void Forward(double[] x, double[] y)
        {
            Layer first, last;
            Shape(out first, out last);
            CheckSample(x, "x", first.Inputs, "inputs");
            CheckSample(y, "y", last.Outputs, "outputs");
            bool ok = NativeMethods.NN_Forward(Live(), x, x.Length, y, y.Length);
            GC.KeepAlive(this);
            if (!ok) throw Refused("NN_Forward");
        }

        // One step of gradient descent on one sample; returns its mean squared
        // error before the step (NaN when that is not finite).
        public double TrainOne(double[] x, double[] target, double learningRate)
        {
            Layer first, last;
            Shape(out first, out last);
            CheckSample(x, "x", first.Inputs, "inputs");
            CheckSample(target, "target", last.Outputs, "outputs");
            double mse;
            bool ok = NativeMethods.NN_TrainOne(Live(), x, x.Length, target, target.Length, learningRate, out mse);
            GC.KeepAlive(this);
            if (!ok) throw Refused("NN_TrainOne");
            return mse;
        }

        // count rows, row-major in inputs; returns count rows of outputs.
        public double[] ForwardBatch(double[] inputs, int count)
        {
            Layer first, last;
            Shape(out first, out last);
            CheckBatch(inputs, "inputs", count, first.Inputs);
            var outputs = new double[(long)count * last.Outputs];
            bool ok = NativeMethods.NN_ForwardBatch(Live(), inputs, count, first.Inputs, outputs, last.Outputs);
            GC.KeepAlive(this);
            if (!ok) throw Refused("NN_ForwardBatch");
            return outputs;
        }

        // One row per sample; returns one row of outputs per sample.
        public double[,] ForwardBatch(double[,] inputs)
        {
            Layer first, last;
            Shape(out first, out last);
            CheckBatch(inputs, "inputs", first.Inputs);
            int count = inputs.GetLength(0);
            if ((long)count * last.Outputs * sizeof(double) > int.MaxValue)
                throw new ArgumentException(
                    "the outputs would hold more than 2 GiB: pass inputs flat, with a row count", "inputs");
            double[] flat = ForwardBatch(Flatten(inputs, "inputs"), count);
            var outputs = new double[count, last.Outputs];
            Buffer.BlockCopy(flat, 0, outputs, 0, flat.Length * sizeof(double));
            return outputs;
        }

        // One step per row, in order, with count rows row-major in inputs and
        // in targets; returns the mean of the finite errors (0.0 when none is:
        // NaN weights also give 0.0, so check the outputs before believing it).
        public double TrainBatch(double[] inputs, double[] targets, int count, double learningRate)
        {
            Layer first, last;
            Shape(out first, out last);
            CheckBatch(inputs, "inputs", count, first.Inputs);
            CheckBatch(targets, "targets", count, last.Outputs);
            double mean;
            bool ok = NativeMethods.NN_TrainBatch(Live(), inputs, count, first.Inputs, targets, last.Outputs,
                                                  learningRate, out mean);
            GC.KeepAlive(this);
            if (!ok) throw Refused("NN_TrainBatch");
            return mean;
        }

        // As above, one row per sample.
        public double TrainBatch(double[,] inputs, double[,] targets, double learningRate)
        {
            Layer first, last;
            Shape(out first, out last);
            CheckBatch(inputs, "inputs", first.Inputs);
            CheckBatch(targets, "targets", last.Outputs);
            if (targets.GetLength(0) != inputs.GetLength(0))
                throw new ArgumentException(string.Format("targets has {0} rows, and inputs has {1}",
                    targets.GetLength(0), inputs.GetLength(0)), "targets");
            return TrainBatch(Flatten(inputs, "inputs"), Flatten(targets, "targets"), inputs.GetLength(0),
                              learningRate);
        }

        // Layer layer's outputs*inputs weights, row-major by output (element
        // i*inputs + j is the weight from input j to output i), and its biases.
        public void GetWeights(int layer, out double[] weights, out double[] biases)
        {
            Layer shape = LayerAt(layer);
            var w = new double[shape.WeightCount];
            var b = new double[shape.Outputs];
            bool ok = NativeMethods.NN_GetWeights(Live(), layer, w, w.Length, b, b.Length);
            GC.KeepAlive(this);
            if (!ok) throw Refused("NN_GetWeights");
            weights = w;
            biases = b;
        }

        // Overwrites layer layer's weights and biases, in GetWeights' layout.
        public void SetWeights(int layer, double[] weights, double[] biases)
        {
            Layer shape = LayerAt(layer);
            if (weights == null) throw new ArgumentNullException("weights");
            if (biases == null) throw new ArgumentNullException("biases");
            if (weights.Length != shape.WeightCount)
                throw new ArgumentException(string.Format("weights has {0} values, and layer {1} ({2}) has {3}",
                    weights.Length, layer, shape, shape.WeightCount), "weights");
            if (biases.Length != shape.Outputs)
                throw new ArgumentException(string.Format("biases has {0} values, and layer {1} ({2}) has {3}",
                    biases.Length, layer, shape, shape.Outputs), "biases");
            bool ok = NativeMethods.NN_SetWeights(Live(), layer, weights, weights.Length, biases, biases.Length);
            GC.KeepAlive(this);
            if (!ok) throw Refused("NN_SetWeights");
        }

        // The network as a model file (docs/model-file.md): the same network
        // gives the same bytes as every other Tarvelo writer. A layer of 0
        // inputs or 0 outputs, which the library builds, is refused
        // (InvalidOperationException): a model file holds no empty layer.
        public byte[] ToBytes()
        {
            return Bytes(null);
        }

        // The file's bytes; path, when given, names the file in a refusal.
        byte[] Bytes(string path)
        {
            Layer[] shapes;
            lock (sync)
            {
                Live();
                shapes = layers.ToArray();
            }
            for (int k = 0; k < shapes.Length; ++k)
            {
                string empty = shapes[k].Inputs == 0 ? "inputs" : shapes[k].Outputs == 0 ? "outputs" : null;
                if (empty != null)
                    throw new InvalidOperationException(string.Format(CultureInfo.InvariantCulture,
                        "{0}layer {1} has 0 {2}, at least 1: a model file holds no empty layer",
                        path == null ? "" : path + ": ", k, empty));
            }
            var model = new ModelFile.Contents
            {
                Layers = shapes,
                Weights = new double[shapes.Length][],
                Biases = new double[shapes.Length][],
            };
            for (int k = 0; k < shapes.Length; ++k)
                GetWeights(k, out model.Weights[k], out model.Biases[k]);
            return ModelFile.Write(model);
        }

        // Writes the model file. Its bytes are made in full first, written to
        // a new file in path's folder ("NAME.tmp-PID-N") and flushed to the
        // disk, and only then renamed over path: a save that fails at any
        // point leaves the file that was there byte for byte, and no other
        // file behind. A symbolic link is written through (the file it
        // resolves to is replaced); a link to nothing, a directory, a file
        // beyond the process's file size limit and a layer of width 0 are
        // refused before anything is written.
        public void Save(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            ModelFile.WriteFile(path, Bytes(path));
        }

        // Reads a model file; throws ModelFileException, naming the file, the
        // problem and its byte offset, for a file it refuses, a directory, a
        // device or a pipe included. NaN and infinite weights are refused
        // unless allowNonFinite. Of a version 2 file only the network is
        // kept: its sections are checked, then left (Model reads them). The network is unseeded: layers added to it
        // later draw from the library's generator.
        public static Network Load(string path, bool allowNonFinite = false)
        {
            if (path == null) throw new ArgumentNullException("path");
            return Build(ModelFile.ReadFile(path, allowNonFinite), path);
        }

        // As Load, from the bytes of a model file; name stands for the file in
        // messages.
        public static Network FromBytes(byte[] bytes, bool allowNonFinite = false, string name = "(model bytes)")
        {
            if (bytes == null) throw new ArgumentNullException("bytes");
            name = name ?? "(model bytes)";
            return Build(ModelFile.Read(bytes, name, allowNonFinite), name);
        }

        // Only a file that passed every check gets a handle; if the library
        // refuses a step, the network is freed again.
        internal static Network Build(ModelFile.Contents model, string name)
        {
            var network = new Network();
            try
            {
                for (int k = 0; k < model.Layers.Length; ++k)
                {
                    Layer layer = model.Layers[k];
                    network.AddDense(layer.Inputs, layer.Outputs, layer.Activation);
                    network.SetWeights(k, model.Weights[k], model.Biases[k]);
                }
                return network;
            }
            catch (InvalidOperationException e)
            {
                network.Dispose();
                throw new InvalidOperationException(
                    name + ": the library refused to build the network: " + e.Message, e);
            }
            catch
            {
                network.Dispose();
                throw;
            }
        }

        public override string ToString()
        {
            if (IsDisposed) return "Network (disposed)";
            lock (sync)
                return "Network " + handle + ": " + (layers.Count == 0 ? "no layers" : string.Join(", ", layers));
        }

        int Live()
        {
            int h = Volatile.Read(ref handle);
            if (h == 0) throw new ObjectDisposedException("Network");
            return h;
        }

        // A call the library refused although the arguments were checked:
        // the network was disposed meanwhile, its handle was freed through
        // NativeMethods, or memory ran out.
        Exception Refused(string call)
        {
            int h = Live();
            return new InvalidOperationException(string.Format(
                "{0} refused network {1}: its handle is no longer live in the library, or memory ran out", call, h));
        }

        void Shape(out Layer first, out Layer last)
        {
            lock (sync)
            {
                Live();
                if (layers.Count == 0) throw new InvalidOperationException("the network has no layers");
                first = layers[0];
                last = layers[layers.Count - 1];
            }
        }

        Layer LayerAt(int layer)
        {
            lock (sync)
            {
                Live();
                if (layer < 0 || layer >= layers.Count)
                    throw new ArgumentOutOfRangeException("layer", layer, string.Format(
                        "the network has {0} layers", layers.Count));
                return layers[layer];
            }
        }

        static void CheckSample(double[] values, string name, int width, string what)
        {
            if (values == null) throw new ArgumentNullException(name);
            if (values.Length != width)
                throw new ArgumentException(string.Format("{0} has {1} values, and the network has {2} {3}",
                    name, values.Length, width, what), name);
        }

        static void CheckBatch(double[] rows, string name, int count, int width)
        {
            if (count <= 0)
                throw new ArgumentOutOfRangeException("count", count, "a batch has at least one row");
            if (rows == null) throw new ArgumentNullException(name);
            if (rows.LongLength != (long)count * width)
                throw new ArgumentException(string.Format("{0} has {1} values, and {2} rows of {3} need {4}",
                    name, rows.LongLength, count, width, (long)count * width), name);
        }

        static void CheckBatch(double[,] rows, string name, int width)
        {
            if (rows == null) throw new ArgumentNullException(name);
            if (rows.GetLength(0) == 0)
                throw new ArgumentException(name + " has no rows, and a batch has at least one", name);
            if (rows.GetLength(1) != width)
                throw new ArgumentException(string.Format("{0} has rows of {1} values, and the network's are {2} wide",
                    name, rows.GetLength(1), width), name);
        }

        static double[] Flatten(double[,] rows, string name)
        {
            long bytes = rows.LongLength * sizeof(double);
            if (bytes > int.MaxValue)
                throw new ArgumentException(name + " holds more than 2 GiB: pass it flat, with a row count", name);
            var flat = new double[rows.LongLength];
            Buffer.BlockCopy(rows, 0, flat, 0, (int)bytes);
            return flat;
        }
    }
}
