// NUnit fixtures of the model file from C#: the corpus of
// contract/model_files read row by row as expected.tsv (and the whole models
// of its version 2 files as expected_models.tsv) says, the documented
// example, round trips, damaged files, files that are not regular files,
// and saves that fail.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Text;
using NUnit.Framework;
using Tarvelo;
using static Support;

[TestFixture]
public class CorpusTests
{
    // One row of expected.tsv: file, options, then "valid", layers, digest,
    // or "refused", problem, offset ("-" for none), message.
    static IEnumerable<TestCaseData> Rows()
    {
        string folder = Environment.GetEnvironmentVariable(CorpusVariable);
        string table = folder == null ? null : Path.Combine(folder, "expected.tsv");
        if (table == null || !File.Exists(table))
        {
            yield return new TestCaseData(null, null).SetName("expected.tsv is missing: set " + CorpusVariable);
            yield break;
        }
        foreach (string line in File.ReadAllLines(table))
        {
            if (line.Length == 0 || line.StartsWith("#", StringComparison.Ordinal)) continue;
            string[] columns = line.Split('\t');
            yield return new TestCaseData(folder, columns).SetName(columns[0] + " " + columns[1]);
        }
    }

    [TestCaseSource("Rows")]
    public void LoadGivesTheListedOutcome(string folder, string[] row)
    {
        Assert.IsNotNull(row, CorpusVariable + " names no folder with expected.tsv");
        string path = Path.Combine(folder, row[0]);
        Assert.That(row[1], Is.EqualTo("default").Or.EqualTo("allow_non_finite"), "options");
        bool allowNonFinite = row[1] == "allow_non_finite";
        if (row[2] == "valid")
        {
            Assert.AreEqual(5, row.Length, "a valid row has its layers and digest");
            byte[] bytes = File.ReadAllBytes(path);
            using (var network = Network.Load(path, allowNonFinite))
            {
                Assert.AreEqual(row[3], Shape(network), "layers");
                Assert.AreEqual(row[4], Digest(network), "the weights' digest");
                // A version 2 file's network is written back as version 1.
                if (bytes[8] == 1)
                    CollectionAssert.AreEqual(bytes, network.ToBytes(), "written back as read");
                else
                    using (var again = Network.FromBytes(network.ToBytes(), allowNonFinite))
                        Assert.AreEqual(row[4], Digest(again), "the network written back as version 1");
            }
            if (!allowNonFinite)
                using (var model = Model.Load(path))
                    Assert.AreEqual(row[3], Shape(model.Network), "the model's layers");
            return;
        }
        Assert.AreEqual("refused", row[2]);
        Assert.AreEqual(6, row.Length, "a refused row has its problem, offset and message");
        int before = ThrowawayHandle();
        var e = Assert.Throws<ModelFileException>(() => Network.Load(path, allowNonFinite).Dispose());
        Assert.AreEqual(before + 1, ThrowawayHandle(), "a refused file creates no network");
        Assert.AreEqual(path + ": " + row[5], e.Message);
        Assert.AreEqual(row[3], e.Problem);
        Assert.AreEqual(row[4] == "-" ? -1 : long.Parse(row[4], CultureInfo.InvariantCulture), e.Offset);
        Assert.AreEqual(path, e.FileName);

        // From bytes, the same refusal under the name given; Model refuses
        // what Network does.
        if (File.Exists(path))
        {
            var fromBytes = Assert.Throws<ModelFileException>(
                () => Network.FromBytes(File.ReadAllBytes(path), allowNonFinite, row[0]).Dispose());
            Assert.AreEqual(row[0] + ": " + row[5], fromBytes.Message);
        }
        if (!allowNonFinite)
            Assert.AreEqual(e.Message, Assert.Throws<ModelFileException>(() => Model.Load(path).Dispose()).Message);
    }

    // One row of expected_models.tsv: file, n_in, n_out, the four transform
    // columns ("-" absent, "none" of width 0, else 16 hex digits a value),
    // then key=value a metadata pair.
    static IEnumerable<TestCaseData> ModelRows()
    {
        string folder = Environment.GetEnvironmentVariable(CorpusVariable);
        string table = folder == null ? null : Path.Combine(folder, "expected_models.tsv");
        if (table == null || !File.Exists(table))
        {
            yield return new TestCaseData(null, null).SetName("expected_models.tsv is missing: set " + CorpusVariable);
            yield break;
        }
        foreach (string line in File.ReadAllLines(table, Encoding.UTF8))
        {
            if (line.Length == 0 || line.StartsWith("#", StringComparison.Ordinal)) continue;
            string[] columns = line.Split('\t');
            yield return new TestCaseData(folder, columns).SetName("whole model " + columns[0]);
        }
    }

    static double[] Values(string column)
    {
        if (column == "-") return null;
        if (column == "none") return new double[0];
        return column.Split(' ').Select(
            hex => BitConverter.Int64BitsToDouble(long.Parse(hex, NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture))).ToArray();
    }

    // The key and value of key=value, whose \\, \t, \n, \r and \= stand for
    // themselves; the first = without a backslash ends the key.
    static KeyValuePair<string, string> Pair(string column)
    {
        var parts = new[] { new StringBuilder(), new StringBuilder() };
        int part = 0;
        for (int i = 0; i < column.Length; ++i)
        {
            char c = column[i];
            if (c == '\\')
            {
                char next = column[++i];
                parts[part].Append(next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next);
            }
            else if (c == '=' && part == 0)
            {
                part = 1;
            }
            else
            {
                parts[part].Append(c);
            }
        }
        Assert.AreEqual(1, part, "key=value: " + column);
        return new KeyValuePair<string, string>(parts[0].ToString(), parts[1].ToString());
    }

    // Model reads the transforms (seen through Predict: the network's
    // outputs for the transformed samples, transformed back), the metadata
    // in full and the labels it names.
    [TestCaseSource("ModelRows")]
    public void ModelReadsTheListedModel(string folder, string[] row)
    {
        Assert.IsNotNull(row, CorpusVariable + " names no folder with expected_models.tsv");
        Assert.GreaterOrEqual(row.Length, 7, "a row has its file, widths and transforms");
        int inputs = int.Parse(row[1], CultureInfo.InvariantCulture), outputs = int.Parse(row[2], CultureInfo.InvariantCulture);
        double[] inputShift = Values(row[3]), inputScale = Values(row[4]);
        double[] outputShift = Values(row[5]), outputScale = Values(row[6]);
        KeyValuePair<string, string>[] pairs = row.Skip(7).Select(Pair).ToArray();
        using (var model = Model.Load(Path.Combine(folder, row[0])))
        {
            CollectionAssert.AreEqual(pairs.ToDictionary(p => p.Key, p => p.Value), model.Metadata, "the metadata");
            var labels = new List<string>();
            string label;
            while (model.Metadata.TryGetValue("label." + labels.Count, out label)) labels.Add(label);
            CollectionAssert.AreEqual(labels, model.Labels, "the labels");
            Assert.AreEqual(inputs, model.Network.InputSize, "n_in");
            Assert.AreEqual(outputs, model.Network.OutputSize, "n_out");
            if (inputs == 0) return;
            for (int s = 0; s < 5; ++s)
            {
                double[] x = Enumerable.Range(0, inputs).Select(j => (((s * 7 + j * 3) % 11) - 5) / 4.0).ToArray();
                double[] transformed = inputShift == null ? x : x.Select((v, j) => (v - inputShift[j]) / inputScale[j]).ToArray();
                int overflow = Array.FindIndex(transformed, double.IsInfinity);
                if (overflow >= 0)
                {
                    var e = Assert.Throws<ArgumentException>(() => model.Predict(x), "sample " + s);
                    Assert.AreEqual("row 0, feature " + overflow + ": the input transform gives " +
                                    (transformed[overflow] > 0 ? "+infinity" : "-infinity"), e.Message);
                    continue;
                }
                double[] y = model.Network.Forward(transformed);
                if (outputShift != null)
                    for (int i = 0; i < y.Length; ++i)
                    {
                        double product = y[i] * outputScale[i];
                        y[i] = product + outputShift[i];
                    }
                AssertSameBits(y, model.Predict(x), "sample " + s);
            }
        }
    }

    // Under another culture the words and numbers stay the same.
    [Test]
    public void TheWordsDoNotDependOnTheCulture()
    {
        var culture = System.Threading.Thread.CurrentThread.CurrentCulture;
        try
        {
            System.Threading.Thread.CurrentThread.CurrentCulture = new CultureInfo("ar-SA");
            var e = Assert.Throws<ModelFileException>(() => Network.FromBytes(CorpusFile("largest_layer_count.tarvelo"), name: "f"));
            Assert.AreEqual("f: truncated at byte 16: the table of 4294967295 layers and the checksum need 51539607544 bytes, 40 remain",
                            e.Message);
        }
        finally
        {
            System.Threading.Thread.CurrentThread.CurrentCulture = culture;
        }
    }
}

// Files that are no model files at all: refused before they are read.
[TestFixture]
public class NotARegularFileTests
{
    const string Words = "not a regular file: a directory, a device or a pipe holds no model";

    static void AssertRefused(string path)
    {
        int before = ThrowawayHandle();
        var e = Assert.Throws<ModelFileException>(() => Network.Load(path).Dispose());
        Assert.AreEqual(path + ": " + Words, e.Message);
        Assert.AreEqual("not a regular file", e.Problem);
        Assert.AreEqual(-1, e.Offset, "no offset");
        Assert.AreEqual(before + 1, ThrowawayHandle(), "no network created");
    }

    // /dev/zero would never end, /dev/null reads as an empty file.
    [TestCase("/dev/null")]
    [TestCase("/dev/zero")]
    [Timeout(20000)]
    public void ADevice(string path)
    {
        if (!File.Exists(path)) Assert.Ignore(path + " is a Linux device");
        AssertRefused(path);
    }

    [Test]
    public void AFolder()
    {
        string folder = NewFolder("folder");
        try
        {
            AssertRefused(folder);
            AssertRefused(folder + Path.DirectorySeparatorChar);
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }

    // Opening a pipe without a writer waits for one: the check comes first.
    [Test, Timeout(20000)]
    public void APipeWithoutAWriter()
    {
        string folder = NewFolder("pipe");
        try
        {
            string pipe = Path.Combine(folder, "pipe.tarvelo");
            string output;
            if (Bash("mkfifo " + Quote(pipe), out output) != 0) Assert.Ignore("mkfifo: " + output);
            AssertRefused(pipe);
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }
}

[TestFixture]
public class ModelFileTests
{
    static byte[] Example
    {
        get { return CorpusFile("documented_example.tarvelo"); }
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

    // Refuses bytes with the expected problem and offset (any, when problem
    // is null), names them in the message, and creates no network doing so.
    static ModelFileException AssertRefused(byte[] bytes, string problem, long offset)
    {
        int before = ThrowawayHandle();
        var e = Assert.Throws<ModelFileException>(() => Network.FromBytes(bytes, name: "hostile.tarvelo").Dispose());
        Assert.AreEqual(before + 1, ThrowawayHandle(), "no network was created");
        if (problem != null)
        {
            Assert.AreEqual(problem, e.Problem, e.Message);
            Assert.AreEqual(offset, e.Offset, e.Message);
        }
        Assert.AreEqual("hostile.tarvelo", e.FileName);
        StringAssert.StartsWith("hostile.tarvelo: " + e.Problem + " at byte " + e.Offset + ": ", e.Message);
        Assert.AreEqual("hostile.tarvelo: " + e.Problem + " at byte " + e.Offset + ": " + e.Detail, e.Message);
        return e;
    }

    // docs/model-file.md's example: seed 1, one Tanh layer of 2 inputs and 1 output.
    [Test]
    public void TheDocumentedExample()
    {
        Assert.AreEqual(0xCBF43926u, Crc32(Encoding.ASCII.GetBytes("123456789"), 9), "the tests' CRC-32 is zlib's");
        string folder = NewFolder("example");
        try
        {
            using (var network = Build(1, 2, 1, Activation.Tanh))
            {
                CollectionAssert.AreEqual(Example, network.ToBytes(), "ToBytes gives the documented bytes");
                string path = Path.Combine(folder, "example.tarvelo");
                network.Save(path);
                CollectionAssert.AreEqual(Example, File.ReadAllBytes(path), "Save writes them");
                using (var loaded = Network.Load(path))
                {
                    AssertSameWeights(network, loaded);
                    Assert.AreEqual(Activation.Tanh, loaded.Layers[0].Activation);
                    CollectionAssert.AreEqual(Example, loaded.ToBytes(), "and writes them again");
                }
            }
        }
        finally
        {
            Directory.Delete(folder, true);
        }
        using (var empty = new Network())
        {
            byte[] bytes = empty.ToBytes();
            CollectionAssert.AreEqual(CorpusFile("no_layers.tarvelo"), bytes, "a network without layers is 20 bytes");
            CollectionAssert.AreEqual(Model(1, new uint[0], 0), bytes);
            using (var loaded = Network.FromBytes(bytes))
            {
                Assert.AreEqual(0, loaded.Layers.Count);
                Assert.AreEqual(0, loaded.InputSize);
            }
        }
    }

    [Test]
    public void SaveAndLoadKeepEveryBitOfEveryActivation()
    {
        double[,] inputs = { { 0.5, -1, 2 }, { -3, 0.25, 0 }, { 1, 1, -1 } };
        double[,] targets = { { 0.1, 0.9 }, { 0.4, -0.6 }, { 0.8, 0.2 } };
        string folder = NewFolder("round-trip");
        try
        {
            using (var network = Build(3, 3, 4, Activation.Sigmoid, 4, 4, Activation.Relu, 4, 3, Activation.Tanh,
                                       3, 5, Activation.Linear, 5, 2, Activation.BipolarSigmoid))
            {
                for (int epoch = 0; epoch < 20; ++epoch) network.TrainBatch(inputs, targets, 0.05);
                string path = Path.Combine(folder, "every-activation.tarvelo");
                network.Save(path);
                byte[] bytes = File.ReadAllBytes(path);
                using (var loaded = Network.Load(path))
                {
                    Assert.AreEqual(string.Join("; ", network.Layers), string.Join("; ", loaded.Layers));
                    AssertSameWeights(network, loaded);
                    double[] bias, unused;
                    loaded.GetWeights(4, out unused, out bias);
                    Assert.IsTrue(bias.Any(v => v != 0), "trained biases are among them");
                    double[,] a = network.ForwardBatch(inputs), b = loaded.ForwardBatch(inputs);
                    CollectionAssert.AreEqual(a.Cast<double>().Select(Bits), b.Cast<double>().Select(Bits), "the same outputs");
                    CollectionAssert.AreEqual(bytes, loaded.ToBytes(), "the loaded network writes the same bytes");
                    network.TrainBatch(inputs, targets, 0.05);
                    loaded.TrainBatch(inputs, targets, 0.05);
                    AssertSameWeights(network, loaded);
                }
            }
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }

    // mcs leaves a constant -0.0 out of array initializers (it equals the
    // default 0.0), so the tests make it from its bits.
    static readonly double NegativeZero = BitConverter.Int64BitsToDouble(long.MinValue);

    [Test]
    public void SpecialValuesSurviveWithAllowNonFinite()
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
            Assert.AreEqual(0x7FF8000000000123, BitConverter.ToInt64(bytes, 28 + 8), "a NaN's payload is written as it is");
            var refused = AssertRefused(bytes, "non-finite weight", 36);
            Assert.AreEqual("layer 0's weight [0, 1] is NaN", refused.Detail, "the first non-finite value");
            using (var loaded = Network.FromBytes(bytes, allowNonFinite: true))
            {
                double[] w, b;
                loaded.GetWeights(0, out w, out b);
                AssertSameBits(special, w, "weights");
                Assert.AreEqual(long.MinValue, Bits(b[1]), "a negative zero bias");
                CollectionAssert.AreEqual(bytes, loaded.ToBytes(), "written back unchanged");
            }
        }
    }

    [Test]
    public void FilesCutAtEveryLengthAreRefused()
    {
        byte[] example = Example;
        for (int length = 0; length < example.Length; ++length)
        {
            long offset = length < 20 ? length : length < 32 ? 16 : 28;
            AssertRefused(example.Take(length).ToArray(), "truncated", offset);
        }
    }

    [TestCase((byte)0xFF)]
    [TestCase((byte)0x01)]
    public void EveryChangedByteIsRefused(byte mask)
    {
        byte[] example = Example;
        for (int at = 0; at < example.Length; ++at)
        {
            byte[] changed = (byte[])example.Clone();
            changed[at] ^= mask;
            AssertRefused(changed, null, 0);
        }
    }

    const uint Max = 2147483647;

    // Faults the corpus leaves out: counts and widths whose products wrap in
    // 32 bits, big-endian fields, faults found in the second layer.
    static IEnumerable<TestCaseData> Hostile()
    {
        byte[] example = CorpusFile("documented_example.tarvelo");
        Func<string, byte[], string, long, TestCaseData> c = (name, bytes, problem, offset) =>
            new TestCaseData(bytes, problem, offset).SetName(name);
        yield return c("a PNG", new byte[] { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 0, 0 },
                       "not a Tarvelo model file", 0);
        yield return c("magic ending in 01", Patched(example, 4, 0x014F4C45, true), "not a Tarvelo model file", 7);
        yield return c("version 1 big-endian", Patched(example, 8, 0x01000000, true), "unknown format version", 8);
        yield return c("0x15555556 layers, whose table wraps to 8 bytes in 32 bits", Patched(example, 12, 0x15555556, true), "truncated", 16);
        yield return c("2 layers in a file of one", Patched(example, 12, 2, true), "truncated", 40);
        yield return c("2^31 inputs, 0 outputs", Model(1, new uint[] { Max + 1, 0, 3 }, 0), "too large", 16);
        yield return c("1 input, 2^32-1 outputs", Model(1, new uint[] { 1, uint.MaxValue, 3 }, 0), "too large", 20);
        yield return c("0 inputs before 2^32-1 outputs", Model(1, new uint[] { 0, uint.MaxValue, 3 }, 0), "empty layer", 16);
        yield return c("2^32-1 inputs before 0 outputs", Model(1, new uint[] { uint.MaxValue, 0, 3 }, 0), "too large", 16);
        yield return c("0 inputs before 5 outputs' missing biases", Model(1, new uint[] { 0, 5, 3 }, 0), "empty layer", 16);
        yield return c("second layer of 0 outputs", Model(1, new uint[] { 1, 2, 3, 2, 0, 3 }, 4), "empty layer", 32);
        yield return c("second layer of 0 inputs, which does not fit either", Model(1, new uint[] { 1, 2, 3, 0, 1, 3 }, 5), "empty layer", 28);
        yield return c("65536 x 65536, 0 in 32 bits", Model(1, new uint[] { 65536, 65536, 3 }, 0), "too large", 16);
        yield return c("46340 x 46340", Model(1, new uint[] { 46340, 46340, 3 }, 0), "truncated", 28);
        yield return c("second layer too large", Model(1, new uint[] { 1, 2, 3, Max + 1, 1, 3 }, 4), "too large", 28);
        yield return c("second layer's parameters cut", Model(1, new uint[] { 1, 2, 3, 2, 2, 3 }, 7), "truncated", 72);
        yield return c("overlong and a bad checksum", example.Concat(new byte[9]).ToArray(), "overlong", 56);
        yield return c("checksum off by one", Patched(example, 52, 0xBDF99300, false), "bad checksum", 52);
        yield return c("activation 5 with a bad checksum", Patched(example, 24, 5, false), "bad checksum", 52);
        yield return c("activation 5", Patched(example, 24, 5, true), "unknown activation", 24);
        yield return c("2 -> 3 then 2 -> 1", Model(1, new uint[] { 2, 3, 0, 2, 1, 0 }, 6 + 3 + 2 + 1), "does not fit", 28);
        yield return c("does not fit after an unknown activation", Model(1, new uint[] { 2, 3, 0, 2, 1, 9 }, 12), "unknown activation", 36);
        yield return c("an infinite bias", WithChecksum(Patched(Patched(example, 44, 0, false), 48, 0x7FF00000, false)), "non-finite weight", 44);
        yield return c("a NaN weight", WithChecksum(Patched(Patched(example, 36, 1, false), 40, 0xFFF80000, false)), "non-finite weight", 36);
    }

    [TestCaseSource("Hostile")]
    public void HostileFilesAreRefusedAtTheirFirstFault(byte[] bytes, string problem, long offset)
    {
        AssertRefused(bytes, problem, offset);
    }

    // The limits are the product's and each width's, not less: the widest
    // layer is only short of its 16 GiB of parameters.
    [Test]
    public void TheWidestLayersAreNotTooLarge()
    {
        var e = AssertRefused(Model(1, new uint[] { Max, 1, 1 }, 2), "truncated", 28);
        Assert.AreEqual("layer 0's parameters need 17179869184 bytes, 16 remain before the checksum", e.Detail);
        byte[] nanWeight = WithChecksum(Patched(Patched(Example, 36, 1, false), 40, 0xFFF80000, false));
        using (var nan = Network.FromBytes(nanWeight, allowNonFinite: true))
        {
            double[] w, b;
            nan.GetWeights(0, out w, out b);
            Assert.AreEqual(unchecked((long)0xFFF8000000000001), Bits(w[1]), "allowNonFinite loads the NaN weight as it is");
        }
    }

    [Test]
    public void RefusalsFromDiskNameTheFile()
    {
        string folder = NewFolder("refusals");
        try
        {
            string path = Path.Combine(folder, "cut.tarvelo");
            File.WriteAllBytes(path, Example.Take(40).ToArray());
            int before = ThrowawayHandle();
            IOException e = Assert.Throws<ModelFileException>(() => Network.Load(path));
            Assert.AreEqual(path + ": truncated at byte 28: layer 0's parameters need 24 bytes, 8 remain before the checksum", e.Message);
            Assert.Throws<FileNotFoundException>(() => Network.Load(Path.Combine(folder, "missing.tarvelo")));
            Assert.AreEqual(before + 1, ThrowawayHandle(), "neither created a network");
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }
}

// A save replaces the file whole or leaves it byte for byte, and leaves no
// other file behind; it writes through a symbolic link and refuses what it
// cannot replace before it writes anything.
[TestFixture]
public class SaveTests
{
    string folder;
    string target;
    byte[] old;

    [SetUp]
    public void MakeAnOldFile()
    {
        folder = NewFolder("save");
        target = Path.Combine(folder, "model.tarvelo");
        old = CorpusFile("three_layers.tarvelo");
        File.WriteAllBytes(target, old);
    }

    [TearDown]
    public void RemoveTheFolder()
    {
        ModelFileHook.Clear();
        Directory.Delete(folder, true);
    }

    void AssertOldFileAlone()
    {
        CollectionAssert.AreEqual(old, File.ReadAllBytes(target), "the old file, byte for byte");
        CollectionAssert.AreEqual(new[] { "model.tarvelo" }, Directory.GetFileSystemEntries(folder).Select(Path.GetFileName),
                                  "no other file");
    }

    // Runs script with bash and fails the test on a non-zero exit.
    static string Shell(string script)
    {
        string output;
        Assert.AreEqual(0, Bash("set -e\n" + script, out output), output);
        return output;
    }

    static string Names(string where)
    {
        return string.Join(" ", Directory.GetFileSystemEntries(where).Select(Path.GetFileName).OrderBy(n => n, StringComparer.Ordinal));
    }

    [Test]
    public void ReplacesALargerFileWhole()
    {
        using (var network = Build(1, 2, 1, Activation.Tanh))
        {
            network.Save(target);
            CollectionAssert.AreEqual(network.ToBytes(), File.ReadAllBytes(target));
        }
        CollectionAssert.AreEqual(new[] { "model.tarvelo" }, Directory.GetFileSystemEntries(folder).Select(Path.GetFileName));
        string relative = Path.Combine(Path.GetFileName(folder), "model.tarvelo");
        string current = Directory.GetCurrentDirectory();
        try
        {
            Directory.SetCurrentDirectory(Path.GetDirectoryName(folder));
            using (var network = Build(2, 3, 1, Activation.Linear))
            {
                network.Save(relative);
                CollectionAssert.AreEqual(network.ToBytes(), File.ReadAllBytes(target), "a path relative to the current folder");
            }
        }
        finally
        {
            Directory.SetCurrentDirectory(current);
        }
    }

    [Test]
    public void AFailureBeforeWritingLeavesTheOldFile()
    {
        var network = Build(1, 2, 1, Activation.Linear);
        NativeMethods.NN_Free(network.Handle);
        Assert.Throws<InvalidOperationException>(() => network.Save(target), "the weights cannot be read");
        network.Dispose();
        AssertOldFileAlone();
    }

    [Test]
    public void ASaveIntoAMissingFolderWritesNothing()
    {
        using (var network = Build(1, 2, 1, Activation.Linear))
            Assert.Throws<DirectoryNotFoundException>(() => network.Save(Path.Combine(folder, "no such folder", "a.tarvelo")));
        AssertOldFileAlone();
    }

    // The library builds a layer of width 0; no model file holds one.
    [Test]
    public void AnEmptyLayerIsRefusedWritingNothing()
    {
        using (var network = Build(1, 2, 3, Activation.Tanh, 3, 0, Activation.Linear))
        {
            var e = Assert.Throws<InvalidOperationException>(() => network.Save(target));
            Assert.AreEqual(target + ": layer 1 has 0 outputs, at least 1: a model file holds no empty layer", e.Message);
        }
        using (var network = Build(1, 0, 2, Activation.Tanh))
        {
            var e = Assert.Throws<InvalidOperationException>(() => network.Save(target));
            Assert.AreEqual(target + ": layer 0 has 0 inputs, at least 1: a model file holds no empty layer", e.Message);
        }
        AssertOldFileAlone();
    }

    // The new file is written as "NAME.tmp-PID-N" beside the target; a
    // failure after the write (here, just before the rename) removes it.
    [Test]
    public void TheNewFileIsNamedForTheTargetAndRemovedOnFailure()
    {
        var seen = new List<string>();
        ModelFileHook.Set(path =>
        {
            seen.Add(path);
            CollectionAssert.Contains(Directory.GetFileSystemEntries(folder), path, "the new file is there");
            throw new IOException("stopped before the rename");
        });
        using (var network = Build(1, 2, 1, Activation.Linear))
        {
            var e = Assert.Throws<IOException>(() => network.Save(target));
            Assert.AreEqual("stopped before the rename", e.Message);
            Assert.Throws<IOException>(() => network.Save(target));
        }
        AssertOldFileAlone();
        Assert.AreEqual(2, seen.Count);
        string prefix = "model.tarvelo.tmp-" + System.Diagnostics.Process.GetCurrentProcess().Id + "-";
        var counters = new List<long>();
        foreach (string path in seen)
        {
            Assert.AreEqual(folder, Path.GetDirectoryName(path), "in the target's folder");
            StringAssert.StartsWith(prefix, Path.GetFileName(path));
            string counter = Path.GetFileName(path).Substring(prefix.Length);
            StringAssert.IsMatch("^(0|[1-9][0-9]*)$", counter);
            counters.Add(long.Parse(counter, CultureInfo.InvariantCulture));
        }
        Assert.Greater(counters[1], counters[0], "each save takes a new number");
    }

    // A leftover of an earlier process of the same id takes a name: the
    // save moves on to the next one and leaves the leftover alone.
    [Test]
    public void ALeftoverOfTheSameNameIsLeftAlone()
    {
        string seen = null;
        ModelFileHook.Set(path => seen = path);
        using (var network = Build(1, 2, 1, Activation.Linear))
        {
            network.Save(target);
            string next = seen.Substring(0, seen.LastIndexOf('-') + 1) +
                          (long.Parse(seen.Substring(seen.LastIndexOf('-') + 1), CultureInfo.InvariantCulture) + 1);
            File.WriteAllText(next, "leftover");
            network.Save(target);
            Assert.AreNotEqual(next, seen);
            Assert.AreEqual("leftover", File.ReadAllText(next));
            CollectionAssert.AreEqual(network.ToBytes(), File.ReadAllBytes(target));
            File.Delete(next);
        }
        CollectionAssert.AreEqual(new[] { "model.tarvelo" }, Directory.GetFileSystemEntries(folder).Select(Path.GetFileName));
    }

    [Test]
    public void ADirectoryOrALinkToOneIsRefused()
    {
        string inside = Path.Combine(folder, "taken.tarvelo", "kept");
        Directory.CreateDirectory(Path.GetDirectoryName(inside));
        File.WriteAllText(inside, "kept");
        Shell("ln -s taken.tarvelo " + Quote(Path.Combine(folder, "to-folder.tarvelo")));
        using (var network = Build(1, 2, 1, Activation.Linear))
        {
            foreach (string path in new[] { Path.GetDirectoryName(inside), Path.Combine(folder, "to-folder.tarvelo") })
            {
                var e = Assert.Throws<IOException>(() => network.Save(path));
                Assert.AreEqual(path + ": is a directory", e.Message);
            }
        }
        Assert.AreEqual("kept", File.ReadAllText(inside));
        Assert.AreEqual("model.tarvelo taken.tarvelo to-folder.tarvelo", Names(folder), "no other file");
        Assert.AreEqual("kept", Names(Path.GetDirectoryName(inside)));
    }

    // A pipe cannot be replaced, and renamed over it would be gone: the
    // save writes the file's bytes into it, and it stays a pipe.
    [Test, Timeout(20000)]
    public void ASaveToAPipeWritesIntoThePipe()
    {
        string pipe = Path.Combine(folder, "pipe.tarvelo");
        string output;
        if (Bash("mkfifo " + Quote(pipe), out output) != 0) Assert.Ignore("mkfifo: " + output);
        var received = new MemoryStream();
        var reader = new System.Threading.Thread(() =>
        {
            using (var source = new FileStream(pipe, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
                source.CopyTo(received);
        });
        reader.IsBackground = true;
        reader.Start();
        using (var network = Build(1, 2, 1, Activation.Linear))
        {
            network.Save(pipe);
            Assert.IsTrue(reader.Join(10000), "the reader reached the pipe's end");
            CollectionAssert.AreEqual(network.ToBytes(), received.ToArray());
        }
        Assert.AreEqual("p", Shell("stat -c %A " + Quote(pipe)).Substring(0, 1), "the pipe stays");
        Assert.AreEqual("model.tarvelo pipe.tarvelo", Names(folder));
    }

    // As editors do: the links stay, the file they finally resolve to is
    // replaced, from a new file in that file's own folder.
    [Test]
    public void ASaveWritesThroughSymbolicLinks()
    {
        string elsewhere = Path.Combine(folder, "elsewhere");
        Directory.CreateDirectory(elsewhere);
        string real = Path.Combine(elsewhere, "real.tarvelo");
        File.WriteAllBytes(real, old);
        Shell("cd " + Quote(folder) + "\n" +
              "ln -s elsewhere/real.tarvelo near.tarvelo\n" +
              "ln -s near.tarvelo far.tarvelo\n");
        string seen = null;
        ModelFileHook.Set(path => seen = path);
        using (var network = Build(1, 2, 1, Activation.Linear))
        {
            foreach (string link in new[] { "near.tarvelo", "far.tarvelo" })
            {
                network.TrainOne(new[] { 1.0, 2 }, new[] { 3.0 }, 0.1);
                network.Save(Path.Combine(folder, link));
                CollectionAssert.AreEqual(network.ToBytes(), File.ReadAllBytes(real), link + " leads to the new file");
                Assert.AreEqual(elsewhere, Path.GetDirectoryName(seen), "the new file was made beside the real one");
            }
        }
        Assert.AreEqual("elsewhere/real.tarvelo\nnear.tarvelo\n",
                        Shell("cd " + Quote(folder) + "\nreadlink near.tarvelo far.tarvelo\n"), "the links stay");
        Assert.AreEqual("elsewhere far.tarvelo model.tarvelo near.tarvelo", Names(folder));
        Assert.AreEqual("real.tarvelo", Names(elsewhere));
    }

    // A link to nothing is not followed to make a file where it points.
    [TestCase("missing.tarvelo")]
    [TestCase("no-folder/missing.tarvelo")]
    public void ALinkToNothingIsRefused(string destination)
    {
        string link = Path.Combine(folder, "dangling.tarvelo");
        Shell("ln -s " + Quote(destination) + " " + Quote(link));
        using (var network = Build(1, 2, 1, Activation.Linear))
        {
            var e = Assert.Throws<IOException>(() => network.Save(link));
            Assert.AreEqual(link + ": is a symbolic link to " + destination + ", which does not exist", e.Message);
        }
        Assert.AreEqual("dangling.tarvelo model.tarvelo", Names(folder), "nothing was made");
        Assert.AreEqual(destination + "\n", Shell("readlink " + Quote(link)));
    }

    // ModelTool saves an 82 KB network under a file size limit of 1 KiB
    // (mono's shared area, which needs 4 KiB, is turned off so that mono
    // starts). The size is checked before anything is written, so the
    // save is refused whether SIGXFSZ, which would otherwise kill the
    // process midway, is ignored or not; a file within the limit is
    // written.
    [Test]
    public void ASizeLimitIsCheckedBeforeWriting()
    {
        long size;
        using (var network = Build(1, 2, 100, Activation.Linear, 100, 100, Activation.Linear, 100, 1, Activation.Linear))
            size = network.ToBytes().LongLength;
        string tool = "mono " + Quote(Path.Combine(BuildFolder, "ModelTool.exe")) + " seed-save 1 ";
        var noSharedArea = new KeyValuePair<string, string>("MONO_DISABLE_SHARED_AREA", "1");
        string expected = "ModelTool: " + target + ": writing it failed (" + size +
                          " bytes exceed the file size limit of 1024 bytes); the previous file is unchanged\n";
        foreach (string trap in new[] { "", "trap '' XFSZ\n" })
        {
            string output;
            int status = Bash(trap + "ulimit -f 1\n" + tool + Quote(target) + " 2 3:100 3:100 3:1 2>&1\n" +
                              "echo \"exit $?\"\n", out output, noSharedArea);
            Assert.AreEqual(0, status, output);
            Assert.AreEqual(expected + "exit 1\n", output, trap);
            AssertOldFileAlone();
        }
        string small;
        Assert.AreEqual(0, Bash("ulimit -f 1\n" + tool + Quote(target) + " 2 2:1\n", out small, noSharedArea), small);
        CollectionAssert.AreEqual(CorpusFile("documented_example.tarvelo"), File.ReadAllBytes(target), "56 bytes fit");
    }

    // A full disk: a tmpfs of 8 KiB in a mount namespace of its own, which
    // holds the old file and has no room for the new one.
    [Test]
    public void AFullDiskLeavesTheOldFile()
    {
        string output;
        if (Bash("unshare -rm true", out output) != 0) Assert.Ignore("no mount namespace here: " + output);
        string disk = Path.Combine(folder, "disk");
        Directory.CreateDirectory(disk);
        string model = Path.Combine(disk, "model.tarvelo");
        int status = Bash(
            "unshare -rm bash -c " + Quote(
                "set -e\n" +
                "mount -t tmpfs -o size=8k tmpfs " + Quote(disk) + "\n" +
                "cp " + Quote(target) + " " + Quote(model) + "\n" +
                "set +e\n" +
                "mono " + Quote(Path.Combine(BuildFolder, "ModelTool.exe")) + " seed-save 1 " + Quote(model) +
                " 2 3:100 3:100 3:1\n" +
                "echo \"exit $?\"\n" +
                "cmp " + Quote(target) + " " + Quote(model) + " && echo 'old file kept'\n" +
                "echo \"files: $(ls -A " + Quote(disk) + ")\"\n"),
            out output);
        Assert.AreEqual(0, status, output);
        StringAssert.Contains("exit 1", output, "the save throws");
        StringAssert.Contains("old file kept", output);
        StringAssert.Contains("files: model.tarvelo\n", output, "no other file");
    }
}

// The tests' hold on the binding's view of a save's new file.
static class ModelFileHook
{
    public static void Set(Action<string> written)
    {
        ModelFile.TemporaryWritten = written;
    }

    public static void Clear()
    {
        ModelFile.TemporaryWritten = null;
    }
}
