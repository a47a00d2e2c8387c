// A command-line tool over the C# binding for tests that check model files
// across languages:
//
//   mono ModelTool.exe seed-save SEED PATH IN ACT:OUT [ACT:OUT ...]
//       builds new Network(SEED) with layers IN -> OUT1 (activation code
//       ACT1), OUT1 -> OUT2 (ACT2), ... and saves it to PATH.
//   mono ModelTool.exe load-forward PATH
//       loads PATH and prints, for samples s = 0..4, the outputs of inputs
//       x[j] = (((s*7 + j*3) % 11) - 5) / 4.0 as 16 hex digits of their
//       bits, separated by single spaces, one line per sample.
//   mono ModelTool.exe model-predict PATH
//       opens PATH as a whole model (Model.Load) and prints, for the samples
//       of load-forward, the predicted outputs (transforms applied) the same
//       way, one line per sample ("refused" for a sample the model refuses),
//       then one line "labels: " followed by the labels separated by tabs
//       (nothing after it when there are none).
//   mono ModelTool.exe load-report PATH OPTIONS
//       loads PATH with OPTIONS ("default" or "allow_non_finite") and prints
//       one line, in the columns of contract/model_files/expected.tsv:
//       "valid LAYERS DIGEST" (layers as IN-OUT:ACT separated by spaces, or
//       "none"; the FNV-1a digest of the weights), or "refused PROBLEM<tab>
//       OFFSET<tab>MESSAGE" (OFFSET "-" when the refusal names no byte;
//       MESSAGE is the message after "PATH: "). A refusal is a report: it
//       exits with 0.
//
// Exits with 0 on success, 1 when the file or the network is refused (but
// for load-report, as above) or cannot be read, 2 on a wrong command line.
using System;
using System.Globalization;
using System.IO;
using System.Linq;
using Tarvelo;

static class ModelTool
{
    const string Usage =
        "usage: ModelTool.exe seed-save SEED PATH IN ACT:OUT [ACT:OUT ...]\n" +
        "       ModelTool.exe load-forward PATH\n" +
        "       ModelTool.exe model-predict PATH\n" +
        "       ModelTool.exe load-report PATH default|allow_non_finite";

    static int Main(string[] args)
    {
        try
        {
            if (args.Length >= 5 && args[0] == "seed-save") return SeedSave(args);
            if (args.Length == 2 && args[0] == "load-forward") return LoadForward(args[1]);
            if (args.Length == 2 && args[0] == "model-predict") return ModelPredict(args[1]);
            if (args.Length == 3 && args[0] == "load-report" && (args[2] == "default" || args[2] == "allow_non_finite"))
                return LoadReport(args[1], args[2] == "allow_non_finite");
        }
        catch (FormatException e)
        {
            Console.Error.WriteLine("ModelTool: " + e.Message);
        }
        catch (Exception e) when (e is IOException || e is ArgumentException || e is InvalidOperationException
                                  || e is UnauthorizedAccessException)
        {
            Console.Error.WriteLine("ModelTool: " + e.Message);
            return 1;
        }
        Console.Error.WriteLine(Usage);
        return 2;
    }

    static int SeedSave(string[] args)
    {
        uint seed = uint.Parse(args[1], NumberStyles.None, CultureInfo.InvariantCulture);
        string path = args[2];
        int inputs = int.Parse(args[3], NumberStyles.None, CultureInfo.InvariantCulture);
        using (var network = new Network(seed))
        {
            foreach (string layer in args.Skip(4))
            {
                string[] parts = layer.Split(':');
                if (parts.Length != 2) throw new FormatException("a layer is ACT:OUT, not " + layer);
                int activation = int.Parse(parts[0], NumberStyles.None, CultureInfo.InvariantCulture);
                int outputs = int.Parse(parts[1], NumberStyles.None, CultureInfo.InvariantCulture);
                network.AddDense(inputs, outputs, (Activation)activation);
                inputs = outputs;
            }
            network.Save(path);
        }
        return 0;
    }

    static int LoadForward(string path)
    {
        using (var network = Network.Load(path))
            PrintSamples(network.InputSize, network.Forward);
        return 0;
    }

    static int ModelPredict(string path)
    {
        using (var model = Model.Load(path))
        {
            // A model without layers has no outputs: an empty line a sample,
            // as the other hosts' tools print it.
            if (model.Network.Layers.Count == 0)
                PrintSamples(0, x => new double[0]);
            else
                PrintSamples(model.Network.InputSize, x => PredictOrRefuse(model, x));
            Console.WriteLine("labels: " + string.Join("\t", model.Labels));
        }
        return 0;
    }

    // A sample that the model refuses (its input transform overflows) is
    // reported as "refused", as the other hosts' tools report it.
    static double[] PredictOrRefuse(Model model, double[] x)
    {
        try
        {
            return model.Predict(x);
        }
        catch (ArgumentException)
        {
            return null;
        }
    }

    // Samples s = 0..4 of width inputs x[j] = (((s*7 + j*3) % 11) - 5) / 4.0,
    // through run: the outputs' bits as 16 hex digits, one line a sample.
    static void PrintSamples(int width, Func<double[], double[]> run)
    {
        for (int s = 0; s < 5; ++s)
        {
            var x = new double[width];
            for (int j = 0; j < width; ++j) x[j] = (((s * 7 + j * 3) % 11) - 5) / 4.0;
            double[] y = run(x);
            if (y == null)
                Console.WriteLine("refused");
            else
                Console.WriteLine(string.Join(" ", y.Select(v => BitConverter.DoubleToInt64Bits(v).ToString("x16"))));
        }
    }

    static int LoadReport(string path, bool allowNonFinite)
    {
        try
        {
            using (var network = Network.Load(path, allowNonFinite))
            {
                string layers = network.Layers.Count == 0 ? "none" : string.Join(" ", network.Layers.Select(
                    l => string.Format(CultureInfo.InvariantCulture, "{0}-{1}:{2}", l.Inputs, l.Outputs, (int)l.Activation)));
                Console.WriteLine("valid " + layers + " " + Digest(network));
            }
        }
        catch (ModelFileException e)
        {
            string offset = e.Offset < 0 ? "-" : e.Offset.ToString(CultureInfo.InvariantCulture);
            string prefix = e.FileName + ": ";
            string message = e.Message.StartsWith(prefix, StringComparison.Ordinal) ? e.Message.Substring(prefix.Length) : e.Message;
            Console.WriteLine("refused " + e.Problem + "\t" + offset + "\t" + message);
        }
        return 0;
    }

    // FNV-1a (64-bit) of every weight's and bias's eight bytes, little-endian,
    // in layer order.
    static string Digest(Network network)
    {
        ulong hash = 14695981039346656037UL;
        for (int k = 0; k < network.Layers.Count; ++k)
        {
            double[] weights, biases;
            network.GetWeights(k, out weights, out biases);
            foreach (double value in weights.Concat(biases))
            {
                ulong bits = (ulong)BitConverter.DoubleToInt64Bits(value);
                for (int i = 0; i < 8; ++i)
                    hash = unchecked((hash ^ (byte)(bits >> (8 * i))) * 1099511628211UL);
            }
        }
        return hash.ToString("x16", CultureInfo.InvariantCulture);
    }
}
