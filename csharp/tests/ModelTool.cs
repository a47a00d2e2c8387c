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
//   mono ModelTool.exe load-report PATH OPTIONS
//       loads PATH with OPTIONS ("default", or "allow_non_finite") and prints
//       its outcome as a row of contract/model_files/expected.tsv gives it:
//       "valid LAYERS DIGEST" (each layer as inputs-outputs:activation, or
//       "none"; the FNV-1a of every weight's and bias's bits in layer
//       order), or "refused PROBLEM<tab>OFFSET<tab>MESSAGE", MESSAGE being
//       what follows "PATH: " and OFFSET "-" when there is none.
//
// Exits with 0 on success, 1 when the file or the network is refused, 2 on
// a wrong command line.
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
        "       ModelTool.exe load-report PATH default|allow_non_finite";

    static int Main(string[] args)
    {
        try
        {
            if (args.Length >= 5 && args[0] == "seed-save") return SeedSave(args);
            if (args.Length == 2 && args[0] == "load-forward") return LoadForward(args[1]);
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
        {
            int width = network.InputSize;
            for (int s = 0; s < 5; ++s)
            {
                var x = new double[width];
                for (int j = 0; j < width; ++j) x[j] = (((s * 7 + j * 3) % 11) - 5) / 4.0;
                double[] y = network.Forward(x);
                Console.WriteLine(string.Join(" ", y.Select(v => BitConverter.DoubleToInt64Bits(v).ToString("x16"))));
            }
        }
        return 0;
    }

    static int LoadReport(string path, bool allowNonFinite)
    {
        Network network;
        try
        {
            network = Network.Load(path, allowNonFinite);
        }
        catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
        {
            string message = e.Message.StartsWith(path + ": ", StringComparison.Ordinal)
                ? e.Message.Substring(path.Length + 2) : e.Message;
            string head = message.Split(':')[0];
            int at = head.IndexOf(" at byte ", StringComparison.Ordinal);
            string problem = at >= 0 ? head.Substring(0, at) : head;
            string offset = at >= 0 ? head.Substring(at + 9) : "-";
            var refused = e as ModelFileException;
            if (refused != null)
            {
                problem = refused.Problem;
                offset = refused.Offset >= 0 ? refused.Offset.ToString(CultureInfo.InvariantCulture) : "-";
            }
            Console.WriteLine("refused " + problem + "\t" + offset + "\t" + message);
            return 0;
        }
        using (network)
        {
            ulong digest = 14695981039346656037UL;
            var layers = network.Layers;
            for (int k = 0; k < layers.Count; ++k)
            {
                double[] weights, biases;
                network.GetWeights(k, out weights, out biases);
                foreach (double value in weights.Concat(biases))
                {
                    ulong bits = (ulong)BitConverter.DoubleToInt64Bits(value);
                    for (int b = 0; b < 8; ++b) digest = (digest ^ ((bits >> (8 * b)) & 0xFF)) * 1099511628211UL;
                }
            }
            string shape = string.Join(" ", layers.Select(layer => string.Format(CultureInfo.InvariantCulture,
                "{0}-{1}:{2}", layer.Inputs, layer.Outputs, (int)layer.Activation)));
            Console.WriteLine("valid " + (shape.Length == 0 ? "none" : shape) + " " + digest.ToString("x16"));
        }
        return 0;
    }
}
