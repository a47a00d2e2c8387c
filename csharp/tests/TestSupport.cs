// What the C# binding's NUnit fixtures share: building seeded networks,
// comparing weights bit for bit, a scratch folder, the model-file corpus and
// running a program of the build folder in a shell.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using NUnit.Framework;
using Tarvelo;

static class Support
{
    // The folder of contract/model_files, which CMake passes to the tests.
    public const string CorpusVariable = "TARVELO_MODEL_CORPUS";

    public static string Corpus
    {
        get
        {
            string folder = Environment.GetEnvironmentVariable(CorpusVariable);
            if (string.IsNullOrEmpty(folder) || !File.Exists(Path.Combine(folder, "expected.tsv")))
                Assert.Fail(CorpusVariable + " names no folder with expected.tsv: set it to contract/model_files");
            return folder;
        }
    }

    public static byte[] CorpusFile(string name)
    {
        return File.ReadAllBytes(Path.Combine(Corpus, name));
    }

    // The folder of the tests' assembly, where the build puts ModelTool.exe.
    public static string BuildFolder
    {
        get { return Path.GetDirectoryName(typeof(Support).Assembly.Location); }
    }

    public static long Bits(double v)
    {
        return BitConverter.DoubleToInt64Bits(v);
    }

    public static long[] Bits(double[] values)
    {
        return values.Select(Bits).ToArray();
    }

    public static void AssertSameBits(double[] expected, double[] actual, string what)
    {
        CollectionAssert.AreEqual(Bits(expected), Bits(actual), what);
    }

    public static void AssertSameWeights(Network expected, Network actual)
    {
        Assert.AreEqual(expected.Layers.Count, actual.Layers.Count, "layers");
        for (int k = 0; k < expected.Layers.Count; ++k)
        {
            double[] we, be, wa, ba;
            expected.GetWeights(k, out we, out be);
            actual.GetWeights(k, out wa, out ba);
            AssertSameBits(we, wa, "layer " + k + "'s weights");
            AssertSameBits(be, ba, "layer " + k + "'s biases");
        }
    }

    // A network of the given seed and layers, each layer as inputs, outputs,
    // activation.
    public static Network Build(uint seed, params object[] layers)
    {
        var network = new Network(seed);
        for (int i = 0; i + 2 < layers.Length; i += 3)
            network.AddDense((int)layers[i], (int)layers[i + 1], (Activation)layers[i + 2]);
        return network;
    }

    // The next handle the library gives: a load that created a network
    // moves it by more than one.
    public static int ThrowawayHandle()
    {
        using (var network = new Network()) return network.Handle;
    }

    // The layers as expected.tsv writes them: inputs-outputs:activation,
    // separated by spaces, or "none".
    public static string Shape(Network network)
    {
        if (network.Layers.Count == 0) return "none";
        return string.Join(" ", network.Layers.Select(l => l.Inputs + "-" + l.Outputs + ":" + (int)l.Activation));
    }

    // FNV-1a (64-bit) of every weight's and bias's eight bytes, little-endian,
    // in layer order, as expected.tsv gives it.
    public static string Digest(Network network)
    {
        ulong hash = 14695981039346656037UL;
        for (int k = 0; k < network.Layers.Count; ++k)
        {
            double[] weights, biases;
            network.GetWeights(k, out weights, out biases);
            foreach (double value in weights.Concat(biases))
                foreach (byte b in BitConverter.GetBytes(value))
                    hash = unchecked((hash ^ b) * 1099511628211UL);
        }
        return hash.ToString("x16");
    }

    // A new empty folder under the system's temporary folder.
    public static string NewFolder(string name)
    {
        string folder = Path.Combine(Path.GetTempPath(), "tarvelo-cs-" + name + "-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        return folder;
    }

    // Runs script with bash, with the environment of the tests plus the
    // variables given; returns the exit code and what it printed.
    public static int Bash(string script, out string output, params KeyValuePair<string, string>[] variables)
    {
        var start = new ProcessStartInfo("bash")
        {
            UseShellExecute = false,
            RedirectStandardInput = true,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        foreach (var variable in variables) start.EnvironmentVariables[variable.Key] = variable.Value;
        using (var process = Process.Start(start))
        {
            process.StandardInput.Write(script);
            process.StandardInput.Close();
            var error = process.StandardError.ReadToEndAsync();
            output = process.StandardOutput.ReadToEnd();
            process.WaitForExit();
            output += error.Result;
            return process.ExitCode;
        }
    }

    // Single-quoted for bash.
    public static string Quote(string text)
    {
        return "'" + text.Replace("'", "'\\''") + "'";
    }
}
