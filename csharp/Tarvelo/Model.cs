using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;

namespace Tarvelo
{
    // A whole model file: the network, and what version 2 adds to it: the
    // input and output transforms, the labels of a classifier's outputs and
    // the metadata. Predict applies the transforms around the network, in
    // the same bits as every other Tarvelo reader:
    //
    //   x'_j = (x_j - shift_j) / scale_j     a rounded subtraction, then a rounded division
    //   y_i  = (y'_i * scale_i) + shift_i    a rounded product, then a rounded sum
    //
    // Each step's result is stored in an array element before the next step
    // reads it: the CLI keeps array elements at exactly double precision,
    // where a local or an intermediate may be held wider (x87), and a stored
    // product cannot be fused with the sum that follows. The C# compilers
    // and the JITs of Mono and .NET do not contract a * b + c into a fused
    // multiply-add on their own anyway (only Math.FusedMultiplyAdd fuses).
    //
    // A version 1 file is a model without transforms or metadata. Dispose
    // frees the network.
    public sealed class Model : IDisposable
    {
        readonly Network network;
        readonly double[] inputShift, inputScale, outputShift, outputScale;
        readonly IReadOnlyList<string> labels;
        readonly IReadOnlyDictionary<string, string> metadata;

        Model(Network network, ModelFile.Contents contents)
        {
            this.network = network;
            if (contents.InputTransform != null)
            {
                inputShift = contents.InputTransform.Shift;
                inputScale = contents.InputTransform.Scale;
            }
            if (contents.OutputTransform != null)
            {
                outputShift = contents.OutputTransform.Shift;
                outputScale = contents.OutputTransform.Scale;
            }
            var pairs = new Dictionary<string, string>(StringComparer.Ordinal);
            foreach (KeyValuePair<string, string> pair in contents.Metadata) pairs.Add(pair.Key, pair.Value);
            metadata = new ReadOnlyDictionary<string, string>(pairs);
            // The reader has made sure that a file with labels has all of
            // them, label.0 ... label.{C-1}, and no other label key.
            var names = new List<string>();
            string label;
            while (pairs.TryGetValue("label." + names.Count.ToString(CultureInfo.InvariantCulture), out label))
                names.Add(label);
            labels = new ReadOnlyCollection<string>(names);
        }

        // Reads the model file at path, with the checks and refusals of
        // Network.Load (ModelFileException) and those of the sections.
        public static Model Load(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            return Build(ModelFile.ReadFile(path, false), path);
        }

        // As Load, from the bytes of a model file; name stands for the file in
        // messages.
        public static Model FromBytes(byte[] bytes, string name = "(model bytes)")
        {
            if (bytes == null) throw new ArgumentNullException("bytes");
            name = name ?? "(model bytes)";
            return Build(ModelFile.Read(bytes, name, false), name);
        }

        static Model Build(ModelFile.Contents contents, string name)
        {
            return new Model(Network.Build(contents, name), contents);
        }

        // The loaded network, without the transforms: train it, and Predict
        // uses the trained weights. Disposed with the model.
        public Network Network
        {
            get { return network; }
        }

        // The classifier's labels, label.0 ... label.{C-1} of the metadata:
        // one per output, or two for a single output (whose value is the
        // probability of label.1); empty when the file names none.
        public IReadOnlyList<string> Labels
        {
            get { return labels; }
        }

        // Every metadata pair of the file, the labels' included; empty when
        // it has none.
        public IReadOnlyDictionary<string, string> Metadata
        {
            get { return metadata; }
        }

        // One sample through the input transform, the network and the output
        // transform. An input that is NaN or infinite, or that the input
        // transform takes to an infinity (a scale of 5e-324, say), is refused
        // with ArgumentException: "row 0, feature j: ...".
        public double[] Predict(double[] x)
        {
            if (x == null) throw new ArgumentNullException("x");
            if (inputShift != null && x.Length != inputShift.Length)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "x has {0} values, and the model has {1} inputs", x.Length, inputShift.Length), "x");
            var transformed = new double[x.Length];
            for (int j = 0; j < x.Length; ++j) transformed[j] = NetworkInput(x[j], 0, j);
            double[] y = network.Forward(transformed);
            TransformOutputs(y);
            return y;
        }

        // One row per sample; returns one row of outputs per sample. The
        // whole batch is checked as Predict checks a sample before any row
        // goes through the network.
        public double[,] PredictBatch(double[,] x)
        {
            if (x == null) throw new ArgumentNullException("x");
            if (inputShift != null && x.GetLength(1) != inputShift.Length)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "x has rows of {0} values, and the model's are {1} wide", x.GetLength(1), inputShift.Length), "x");
            int rows = x.GetLength(0), width = x.GetLength(1);
            var inputs = new double[rows, width];
            for (int row = 0; row < rows; ++row)
                for (int j = 0; j < width; ++j) inputs[row, j] = NetworkInput(x[row, j], row, j);
            double[,] y = network.ForwardBatch(inputs);
            if (outputShift != null)
            {
                int outputs = y.GetLength(1);
                for (int row = 0; row < y.GetLength(0); ++row)
                    for (int i = 0; i < outputs; ++i)
                    {
                        y[row, i] = y[row, i] * outputScale[i];
                        y[row, i] = y[row, i] + outputShift[i];
                    }
            }
            return y;
        }

        // Feature j of row `row` as the network takes it: (x - shift) /
        // scale, two rounded operations. A NaN or infinite input gives no
        // prediction that means anything: refused, as is an input that the
        // input transform overflows (a finite value over a scale of 5e-324,
        // say; a finite input, shift and non-zero scale give no NaN).
        double NetworkInput(double value, int row, int j)
        {
            if (double.IsNaN(value) || double.IsInfinity(value))
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "row {0}, feature {1}: the input is {2}", row, j,
                    double.IsNaN(value) ? "NaN" : value > 0 ? "+infinity" : "-infinity"));
            if (inputShift == null) return value;
            double centred = value - inputShift[j];
            double transformed = centred / inputScale[j];
            if (double.IsInfinity(transformed))
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "row {0}, feature {1}: the input transform gives {2}", row, j,
                    transformed > 0 ? "+infinity" : "-infinity"));
            return transformed;
        }

        void TransformOutputs(double[] y)
        {
            if (outputShift == null) return;
            for (int i = 0; i < y.Length; ++i)
            {
                y[i] = y[i] * outputScale[i];
                y[i] = y[i] + outputShift[i];
            }
        }

        public void Dispose()
        {
            network.Dispose();
        }

        public bool IsDisposed
        {
            get { return network.IsDisposed; }
        }
    }
}
