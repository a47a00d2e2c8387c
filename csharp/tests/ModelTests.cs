// NUnit fixtures of version 2 of the model file and of Model: files made
// here byte by byte from a network's version 1 bytes plus a block of
// sections, valid ones (transforms, metadata in UTF-8 beyond ASCII) and each
// refusal the sections add, in the order the reader checks them; Model's
// predictions, labels, metadata and disposal; ModelTool's model-predict.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using NUnit.Framework;
using Tarvelo;
using static Support;

// Version 2 files from parts.
static class Sections
{
    public static byte[] U32(uint value)
    {
        return BitConverter.GetBytes(value);
    }

    public static byte[] F64(params double[] values)
    {
        return values.SelectMany(BitConverter.GetBytes).ToArray();
    }

    public static byte[] Join(params byte[][] parts)
    {
        return parts.SelectMany(p => p).ToArray();
    }

    // A length and the UTF-8 bytes of text.
    public static byte[] Text(string text)
    {
        byte[] bytes = Encoding.UTF8.GetBytes(text);
        return Join(U32((uint)bytes.Length), bytes);
    }

    public static byte[] Section(uint kind, byte[] payload)
    {
        return Join(U32(kind), U32((uint)payload.Length), payload);
    }

    public static byte[] Transform(double[] shift, double[] scale)
    {
        return Join(F64(shift), F64(scale));
    }

    // The metadata payload: the pair count, then each key and value.
    public static byte[] Metadata(params string[] keysAndValues)
    {
        return Join(U32((uint)keysAndValues.Length / 2), Join(keysAndValues.Select(Text).ToArray()));
    }

    // version1's header, table and parameters as version 2, then block (the
    // section count and the sections, or whatever a test puts there), then
    // the CRC-32 of all that.
    public static byte[] Version2WithBlock(byte[] version1, byte[] block)
    {
        byte[] bytes = Join(version1.Take(version1.Length - 4).ToArray(), block, new byte[4]);
        bytes[8] = 2;
        uint crc = Crc32(bytes, bytes.Length - 4);
        Array.Copy(U32(crc), 0, bytes, bytes.Length - 4, 4);
        return bytes;
    }

    // The usual file: a section count and the sections given.
    public static byte[] Version2(byte[] version1, params byte[][] sections)
    {
        return Version2WithBlock(version1, Join(U32((uint)sections.Length), Join(sections)));
    }

    // CRC-32 of zlib, bit by bit, apart from the binding's.
    public static uint Crc32(byte[] bytes, int count)
    {
        uint c = 0xFFFFFFFFu;
        for (int i = 0; i < count; ++i)
        {
            c ^= bytes[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        return ~c;
    }
}

[TestFixture]
public class SectionRefusalTests
{
    // The documented example: 2 inputs, 1 Tanh output, parameters up to byte
    // 52, where the section count starts; a first section's head at 56, its
    // payload at 64.
    static byte[] Example
    {
        get { return CorpusFile("documented_example.tarvelo"); }
    }

    static readonly double NegativeZero = BitConverter.Int64BitsToDouble(long.MinValue);

    static IEnumerable<TestCaseData> Refused()
    {
        byte[] example = Example;
        byte[] inputTransform = Sections.Section(1, Sections.Transform(new[] { 0.5, -1.0 }, new[] { 2.0, 4.0 }));
        byte[] outputTransform = Sections.Section(2, Sections.Transform(new[] { 3.0 }, new[] { 0.25 }));
        byte[] metadata = Sections.Section(3, Sections.Metadata("label.0", "yes"));
        Func<string, byte[], string, long, string, TestCaseData> c = (name, bytes, problem, offset, detail) =>
            new TestCaseData(bytes, problem, offset, detail).SetName(name);
        Func<byte[], byte[]> v2 = block => Sections.Version2WithBlock(example, block);
        Func<byte[], byte[]> meta = payload => Sections.Version2(example, Sections.Section(3, payload));
        byte[] a = Encoding.ASCII.GetBytes("a"), abcd = Encoding.ASCII.GetBytes("abcd");

        byte[] version3 = (byte[])example.Clone();
        version3[8] = 3;
        yield return c("version 3", version3, "unknown format version", 8, "version 3, this reader reads versions 1 and 2");
        yield return c("no section count", v2(new byte[0]), "truncated", 52, "the section count needs 4 bytes, 0 remain before the checksum");
        yield return c("half a section count", v2(new byte[2]), "truncated", 52, "the section count needs 4 bytes, 2 remain before the checksum");
        yield return c("a head cut short", v2(Sections.Join(Sections.U32(1), new byte[] { 1, 0, 0 })), "truncated", 56, "section 0's head needs 8 bytes, 3 remain before the checksum");
        yield return c("2^32-1 sections and none there", v2(Sections.U32(uint.MaxValue)), "truncated", 56, "section 0's head needs 8 bytes, 0 remain before the checksum");
        yield return c("a second head missing", v2(Sections.Join(Sections.U32(2), inputTransform)), "truncated", 96, "section 1's head needs 8 bytes, 0 remain before the checksum");
        yield return c("kind 0", Sections.Version2(example, Sections.Section(0, new byte[0])), "unknown section", 56, "section 0 has kind 0, the kinds are 1 to 3");
        yield return c("kind 4 after kind 1", Sections.Version2(example, inputTransform, Sections.Section(4, new byte[0])), "unknown section", 96, "section 1 has kind 4, the kinds are 1 to 3");
        yield return c("kind 2^32-1", Sections.Version2(example, Sections.Section(uint.MaxValue, new byte[0])), "unknown section", 56, "section 0 has kind 4294967295, the kinds are 1 to 3");
        yield return c("metadata before the input transform", Sections.Version2(example, metadata, inputTransform), "section out of order", 56 + metadata.Length, "section 1 has kind 1 after kind 3");
        yield return c("the output transform twice", Sections.Version2(example, outputTransform, outputTransform), "section out of order", 56 + outputTransform.Length, "section 1 has kind 2 after kind 2");
        yield return c("a payload cut short", v2(Sections.Join(Sections.U32(1), Sections.U32(3), Sections.U32(100), new byte[4])), "truncated", 60, "section 0's payload needs 100 bytes, 4 remain before the checksum");
        yield return c("a payload of 2^32-1 bytes", v2(Sections.Join(Sections.U32(1), Sections.U32(3), Sections.U32(uint.MaxValue))), "truncated", 60, "section 0's payload needs 4294967295 bytes, 0 remain before the checksum");
        yield return c("a byte after the sections", v2(Sections.Join(Sections.U32(1), metadata, new byte[1])), "overlong", 56 + metadata.Length + 4, "1 byte follows the checksum");
        yield return c("a section's fault before the checksum", Patched(v2(Sections.Join(Sections.U32(1), Sections.Section(5, new byte[0]))), 64, 1), "unknown section", 56, "section 0 has kind 5, the kinds are 1 to 3");
        yield return c("the checksum before a transform's length", Patched(Sections.Version2(example, Sections.Section(1, new byte[16])), 64, 1), "bad checksum", 80, null);
        yield return c("an activation before a transform's length", Sections.Version2(Patched(example, 24, 5), Sections.Section(1, new byte[16])), "unknown activation", 24, "layer 0 has activation code 5, the codes are 0 to 4");
        yield return c("an input transform of one feature", Sections.Version2(example, Sections.Section(1, new byte[16])), "section does not fit", 60, "the input transform has 16 bytes, 16 x 2 = 32 expected");
        yield return c("an empty output transform", Sections.Version2(example, inputTransform, Sections.Section(2, new byte[0])), "section does not fit", 100, "the output transform has 0 bytes, 16 x 1 = 16 expected");
        yield return c("a transform's length before the metadata", Sections.Version2(example, Sections.Section(2, new byte[8]), Sections.Section(3, new byte[1])), "section does not fit", 60, "the output transform has 8 bytes, 16 x 1 = 16 expected");
        yield return c("2 pairs in 4 bytes", meta(Sections.Join(Sections.U32(2), new byte[4])), "bad metadata", 64, "the pair count 2 needs more bytes than the section has");
        yield return c("a key longer than the payload", meta(Sections.Join(Sections.U32(1), Sections.U32(10), abcd)), "bad metadata", 68, "pair 0's key length 10 exceeds the 4 bytes left");
        yield return c("a value longer than the payload", meta(Sections.Join(Sections.U32(1), Sections.Text("k"), Sections.U32(9), a, a)), "bad metadata", 73, "pair 0's value length 9 exceeds the 2 bytes left");
        yield return c("an empty key", meta(Sections.Join(Sections.U32(1), Sections.Text(""), Sections.Text("v"))), "bad metadata", 68, "pair 0's key is empty");
        yield return c("a key cut in a character", meta(Sections.Join(Sections.U32(1), Sections.U32(2), new byte[] { 0xC3, 0x28 }, Sections.Text("v"))), "bad metadata", 72, "pair 0's key is not UTF-8");
        yield return c("a key of an encoded surrogate", meta(Sections.Join(Sections.U32(1), Sections.U32(3), new byte[] { 0xED, 0xA0, 0x80 }, Sections.Text("v"))), "bad metadata", 72, "pair 0's key is not UTF-8");
        yield return c("a value of an overlong slash", meta(Sections.Join(Sections.U32(1), Sections.Text("k"), Sections.U32(2), new byte[] { 0xC0, 0xAF })), "bad metadata", 77, "pair 0's value is not UTF-8");
        yield return c("a repeated key", meta(Sections.Metadata("a", "1", "b", "2", "a", "3")), "bad metadata", 64 + 4 + 20 + 4, "pair 2 repeats the key a");
        yield return c("a repeated key beyond ASCII", meta(Sections.Metadata("é", "1", "é", "2")), "bad metadata", 64 + 4 + 11 + 4, "pair 1 repeats the key é");
        yield return c("a byte after the last pair", meta(Sections.Join(Sections.Metadata("k", "v"), new byte[1])), "bad metadata", 78, "1 byte follows the last pair");
        yield return c("bytes after no pairs", meta(Sections.Join(Sections.U32(0), new byte[3])), "bad metadata", 68, "3 bytes follow the last pair");
        yield return c("the last pair's lengths missing", meta(Sections.Join(Sections.U32(2), Sections.U32(4), abcd, Sections.U32(4), abcd)), "bad metadata", 84, "pair 1's key length needs 4 bytes, 0 remain");
        yield return c("a value's length cut", meta(Sections.Join(Sections.U32(1), Sections.Text("abc"), new byte[1])), "bad metadata", 75, "pair 0's value length needs 4 bytes, 1 remain");
        yield return c("a metadata payload of 3 bytes", meta(new byte[3]), "bad metadata", 64, "the pair count needs 4 bytes, 3 remain");
        yield return c("a NUL in a key that is not UTF-8", meta(Sections.Join(Sections.U32(1), Sections.U32(2), new byte[] { 0, 0xC3 }, Sections.Text("v"))), "bad metadata", 72, "pair 0's key is not UTF-8");
        yield return c("a NUL ending a value", meta(Sections.Metadata("k", "v\0")), "bad metadata", 77, "pair 0's value holds a NUL byte");
        // The documented example has one output, which takes two labels.
        string notALabel = " is not a label of this model, whose outputs take 2 labels, label.0 to label.1";
        foreach (string key in new[] { "label.", "label.x", "label.+1", "label.-0", "label. 1", "label.1 ", "label.2", "label.4294967296", "label.99999999999", "label.\u0661" })
            yield return c("the label key " + key.Replace("\u0661", "with an Arabic-Indic one"), meta(Sections.Metadata(key, "a")), "bad labels", 72, "pair 0's key " + key + notALabel);
        yield return c("a label key after another key", meta(Sections.Metadata("k", "v", "label.5", "a")), "bad labels", 82, "pair 1's key label.5" + notALabel);
        yield return c("label.1 without label.0", meta(Sections.Metadata("label.1", "yes")), "bad labels", 64, "label.0 is missing: the model's outputs take 2 labels, label.0 to label.1");
        yield return c("a label key and a byte after the last pair", meta(Sections.Join(Sections.Metadata("label.5", "a"), new byte[1])), "bad metadata", 84, "1 byte follows the last pair");
        yield return c("a label key and a NaN weight", Sections.Version2(Patched(Patched(example, 36, 1), 40, 0xFFF80000), Sections.Section(3, Sections.Metadata("label.5", "a"))), "bad labels", 72, "pair 0's key label.5" + notALabel);
        yield return c("a label key and a NaN shift", Sections.Version2(example, Sections.Section(1, Sections.Transform(new[] { 0.0, double.NaN }, new[] { 1.0, 1.0 })), Sections.Section(3, Sections.Metadata("label.5", "a"))), "bad labels", 112, "pair 0's key label.5" + notALabel);
        yield return c("a NaN shift", Sections.Version2(example, Sections.Section(1, Sections.Transform(new[] { 0.0, double.NaN }, new[] { 1.0, 1.0 }))), "bad transform", 72, "input shift 1 is NaN");
        yield return c("an infinite scale", Sections.Version2(example, Sections.Section(1, Sections.Transform(new[] { 0.0, 0.0 }, new[] { double.PositiveInfinity, 1.0 }))), "bad transform", 80, "input scale 0 is +infinity");
        yield return c("a zero scale", Sections.Version2(example, Sections.Section(1, Sections.Transform(new[] { 0.0, 0.0 }, new[] { 1.0, 0.0 }))), "bad transform", 88, "input scale 1 is 0");
        yield return c("a negative zero scale", Sections.Version2(example, Sections.Section(2, Sections.Transform(new[] { 1.0 }, new[] { NegativeZero }))), "bad transform", 72, "output scale 0 is 0");
        yield return c("an output shift of -infinity", Sections.Version2(example, inputTransform, Sections.Section(2, Sections.Transform(new[] { double.NegativeInfinity }, new[] { 1.0 }))), "bad transform", 104, "output shift 0 is -infinity");
        yield return c("metadata before a transform's values", Sections.Version2(example, Sections.Section(1, Sections.Transform(new[] { double.NaN, 0 }, new[] { 1.0, 1.0 })), Sections.Section(3, Sections.U32(1))), "bad metadata", 104, "the pair count 1 needs more bytes than the section has");
        yield return c("a weight before a transform's values", Sections.Version2(Patched(Patched(example, 36, 1), 40, 0xFFF80000), Sections.Section(1, Sections.Transform(new[] { double.NaN, 0 }, new[] { 1.0, 1.0 }))), "non-finite weight", 36, "layer 0's weight [0, 1] is NaN");
    }

    static byte[] Patched(byte[] bytes, int at, uint value)
    {
        byte[] copy = (byte[])bytes.Clone();
        Array.Copy(Sections.U32(value), 0, copy, at, 4);
        return copy;
    }

    // Network and Model refuse the same way, under the name given, and
    // create no network doing so.
    [TestCaseSource("Refused")]
    public void RefusedAtTheFirstFault(byte[] bytes, string problem, long offset, string detail)
    {
        int before = ThrowawayHandle();
        var e = Assert.Throws<ModelFileException>(() => Network.FromBytes(bytes, name: "v2.tarvelo").Dispose());
        var m = Assert.Throws<ModelFileException>(() => Model.FromBytes(bytes, "v2.tarvelo").Dispose());
        Assert.AreEqual(before + 1, ThrowawayHandle(), "no network was created");
        Assert.AreEqual(problem, e.Problem, e.Message);
        Assert.AreEqual(offset, e.Offset, e.Message);
        if (detail != null) Assert.AreEqual("v2.tarvelo: " + problem + " at byte " + offset + ": " + detail, e.Message);
        Assert.AreEqual(e.Message, m.Message);
    }

    // allowNonFinite lets a NaN weight through, never a transform's NaN.
    [Test]
    public void AllowNonFiniteStopsAtTheTransforms()
    {
        byte[] nanWeight = Patched(Patched(Example, 36, 1), 40, 0xFFF80000);
        byte[] bytes = Sections.Version2(nanWeight, Sections.Section(2, Sections.Transform(new[] { double.NaN }, new[] { 1.0 })));
        var e = Assert.Throws<ModelFileException>(() => Network.FromBytes(bytes, true, "f").Dispose());
        Assert.AreEqual("f: bad transform at byte 64: output shift 0 is NaN", e.Message);
        byte[] fine = Sections.Version2(nanWeight, Sections.Section(2, Sections.Transform(new[] { 1.0 }, new[] { 1.0 })));
        using (var network = Network.FromBytes(fine, true))
            Assert.AreEqual(1, network.OutputSize);
    }

    // A version 2 file of every length short of its own is refused, never
    // read beyond its end.
    [Test]
    public void FilesCutAtEveryLengthAreRefused()
    {
        byte[] whole = Sections.Version2(Example,
            Sections.Section(1, Sections.Transform(new[] { 0.5, -1.0 }, new[] { 2.0, 4.0 })),
            Sections.Section(3, Sections.Metadata("label.0", "όχι", "label.1", "ναι")));
        using (Model.FromBytes(whole)) { }
        for (int length = 0; length < whole.Length; ++length)
            Assert.Throws<ModelFileException>(() => Model.FromBytes(whole.Take(length).ToArray()).Dispose(), "{0} bytes", length);
    }
}

[TestFixture]
public class ModelTests
{
    static readonly double[] InputShift = { 0.5, -1.25, 3 };
    static readonly double[] InputScale = { 2, 0.1, -7 };
    static readonly double[] OutputShift = { 100, -0.3 };
    static readonly double[] OutputScale = { 1e-3, 3 };

    static readonly string[] Pairs =
    {
        "label.0", "chat", "label.1", "Straße", "feature.0", "température", "feature.1", "日本語", "feature.2", "🧠 x",
        "estimator", "TarveloClassifier", "seed", "7", "learning_rate", "0.05", "a key of one's own", "",
    };

    static Network Trained()
    {
        var network = Build(5, 3, 4, Activation.Tanh, 4, 2, Activation.Linear);
        double[,] inputs = { { 0.5, -1, 2 }, { -3, 0.25, 0 } };
        double[,] targets = { { 0.1, 0.9 }, { 0.4, -0.6 } };
        for (int epoch = 0; epoch < 5; ++epoch) network.TrainBatch(inputs, targets, 0.05);
        return network;
    }

    static byte[] WholeModel(byte[] version1)
    {
        return Sections.Version2(version1,
            Sections.Section(1, Sections.Transform(InputShift, InputScale)),
            Sections.Section(2, Sections.Transform(OutputShift, OutputScale)),
            Sections.Section(3, Sections.Metadata(Pairs)));
    }

    static readonly double[][] Samples =
    {
        new[] { 0.0, 0, 0 }, new[] { 1.5, -2, 0.75 }, new[] { -4.25, 1e-3, 1e6 }, new[] { 0.1, 0.2, 0.3 },
    };

    // The transforms as documented, each step rounded on its own.
    static double[] Expected(Network network, double[] x)
    {
        var transformed = new double[x.Length];
        for (int j = 0; j < x.Length; ++j) transformed[j] = (x[j] - InputShift[j]) / InputScale[j];
        double[] y = network.Forward(transformed);
        for (int i = 0; i < y.Length; ++i)
        {
            double product = y[i] * OutputScale[i];
            y[i] = product + OutputShift[i];
        }
        return y;
    }

    [Test]
    public void PredictAppliesBothTransformsAroundTheNetwork()
    {
        using (var network = Trained())
        using (var model = Model.FromBytes(WholeModel(network.ToBytes()), "whole"))
        {
            AssertSameWeights(network, model.Network);
            double[,] batch = new double[Samples.Length, 3];
            for (int s = 0; s < Samples.Length; ++s)
            {
                double[] x = (double[])Samples[s].Clone();
                AssertSameBits(Expected(network, x), model.Predict(x), "sample " + s);
                AssertSameBits(Samples[s], x, "the input is left as it was");
                for (int j = 0; j < 3; ++j) batch[s, j] = x[j];
            }
            double[,] y = model.PredictBatch(batch);
            Assert.AreEqual(new[] { Samples.Length, 2 }, new[] { y.GetLength(0), y.GetLength(1) });
            for (int s = 0; s < Samples.Length; ++s)
                AssertSameBits(Expected(network, Samples[s]), new[] { y[s, 0], y[s, 1] }, "batch row " + s);
            Assert.AreEqual(Samples[2][2], batch[2, 2], "the batch is left as it was");
            Assert.Throws<ArgumentException>(() => model.Predict(new double[2]));
            Assert.Throws<ArgumentException>(() => model.PredictBatch(new double[1, 4]));
        }
    }

    // y' * scale + shift, fused, would be 2^-104 here; the two rounded steps
    // give 0. The network is the identity (one linear unit of weight 1).
    [Test]
    public void TheOutputTransformRoundsTheProductFirst()
    {
        double onePlus = 1 + Math.Pow(2, -52);
        using (var identity = Build(1, 1, 1, Activation.Linear))
        {
            identity.SetWeights(0, new[] { 1.0 }, new[] { 0.0 });
            byte[] bytes = Sections.Version2(identity.ToBytes(),
                Sections.Section(2, Sections.Transform(new[] { -(1 + Math.Pow(2, -51)) }, new[] { onePlus })));
            using (var model = Model.FromBytes(bytes))
            {
                Assert.AreEqual(0L, Bits(model.Predict(new[] { onePlus })[0]));
                Assert.AreEqual(0L, Bits(model.PredictBatch(new[,] { { onePlus } })[0, 0]));
            }
        }
    }

    [Test]
    public void LabelsAndMetadataAreReadAsWritten()
    {
        using (var network = Trained())
        using (var model = Model.FromBytes(WholeModel(network.ToBytes())))
        {
            CollectionAssert.AreEqual(new[] { "chat", "Straße" }, model.Labels);
            Assert.AreEqual(Pairs.Length / 2, model.Metadata.Count);
            for (int i = 0; i < Pairs.Length; i += 2)
                Assert.AreEqual(Pairs[i + 1], model.Metadata[Pairs[i]], Pairs[i]);
            Assert.IsFalse(model.Metadata.ContainsKey("label.2"));
            Assert.Throws<NotSupportedException>(() => ((IDictionary<string, string>)model.Metadata).Add("x", "y"));
            Assert.Throws<NotSupportedException>(() => ((IList<string>)model.Labels).Add("z"));
        }
    }

    // Network reads only the network of a version 2 file, and writes it back
    // as version 1; a version 1 file is a model without sections.
    [Test]
    public void VersionsOneAndTwoReadTheSameNetwork()
    {
        using (var network = Trained())
        {
            byte[] version1 = network.ToBytes();
            foreach (byte[] bytes in new[] { WholeModel(version1), Sections.Version2(version1), version1 })
            {
                using (var loaded = Network.FromBytes(bytes))
                    CollectionAssert.AreEqual(version1, loaded.ToBytes());
            }
            foreach (byte[] bytes in new[] { Sections.Version2(version1), version1 })
            {
                using (var model = Model.FromBytes(bytes))
                {
                    CollectionAssert.IsEmpty(model.Labels);
                    CollectionAssert.IsEmpty(model.Metadata);
                    AssertSameBits(network.Forward(Samples[1]), model.Predict(Samples[1]), "no transforms");
                }
            }
        }
    }

    // With no layers, a transform has no values, there are no labels; the
    // network cannot run.
    [Test]
    public void AModelWithoutLayers()
    {
        byte[] bytes = Sections.Version2(CorpusFile("no_layers.tarvelo"), Sections.Section(1, new byte[0]),
                                         Sections.Section(2, new byte[0]), Sections.Section(3, Sections.Metadata("note", "none")));
        using (var model = Model.FromBytes(bytes))
        {
            Assert.AreEqual(0, model.Network.Layers.Count);
            CollectionAssert.IsEmpty(model.Labels);
            Assert.AreEqual("none", model.Metadata["note"]);
            Assert.Throws<InvalidOperationException>(() => model.Predict(new double[0]));
        }
    }

    // A batch holding an input that is not finite, or one that the input
    // transform overflows, is refused whole: the first such value named by
    // its row and feature, counted from 0.
    [Test]
    public void PredictRefusesInputsTheTransformCannotRepresent()
    {
        using (var model = Model.Load(Path.Combine(Corpus, "v2_input_scale_tiny.tarvelo")))
        {
            var e = Assert.Throws<ArgumentException>(() => model.Predict(new[] { 1.0, 1.0 }));
            Assert.AreEqual("row 0, feature 0: the input transform gives +infinity", e.Message);
            e = Assert.Throws<ArgumentException>(() => model.PredictBatch(new[,] { { 0.0, 5 }, { 0.0, 1e308 }, { -1.0, 1 }, { 1.0, 1 } }));
            Assert.AreEqual("row 2, feature 0: the input transform gives -infinity", e.Message);
            AssertSameBits(model.Network.Forward(new[] { 0.0, 0.5 }), model.Predict(new[] { 0.0, 1.0 }), "0 / 5e-324 is 0");
        }
        // (x - shift) overflows before the division.
        using (var identity = Build(1, 1, 1, Activation.Linear))
        using (var model = Model.FromBytes(Sections.Version2(identity.ToBytes(),
                   Sections.Section(1, Sections.Transform(new[] { 1e308 }, new[] { 1.0 })))))
        {
            var e = Assert.Throws<ArgumentException>(() => model.PredictBatch(new[,] { { 0.0 }, { -1e308 } }));
            Assert.AreEqual("row 1, feature 0: the input transform gives -infinity", e.Message);
        }
        using (var network = Trained())
        using (var whole = Model.FromBytes(WholeModel(network.ToBytes())))
        using (var plain = Model.FromBytes(network.ToBytes()))
        {
            foreach (Model model in new[] { whole, plain })
            {
                var e = Assert.Throws<ArgumentException>(() => model.Predict(new[] { 0.0, double.NaN, 0 }));
                Assert.AreEqual("row 0, feature 1: the input is NaN", e.Message);
                e = Assert.Throws<ArgumentException>(() => model.PredictBatch(new[,] { { 0.0, 0, 0 }, { 0.0, 0, double.PositiveInfinity } }));
                Assert.AreEqual("row 1, feature 2: the input is +infinity", e.Message);
                e = Assert.Throws<ArgumentException>(() => model.PredictBatch(new[,] { { double.NegativeInfinity, 0, 0 } }));
                Assert.AreEqual("row 0, feature 0: the input is -infinity", e.Message);
            }
        }
    }

    // Training the model's network changes what Predict gives.
    [Test]
    public void PredictUsesTheNetworkAsTrained()
    {
        using (var network = Trained())
        using (var model = Model.FromBytes(WholeModel(network.ToBytes())))
        {
            model.Network.TrainOne(new[] { 1.0, 2, 3 }, new[] { 5.0, -5 }, 0.1);
            network.TrainOne(new[] { 1.0, 2, 3 }, new[] { 5.0, -5 }, 0.1);
            AssertSameBits(Expected(network, Samples[1]), model.Predict(Samples[1]), "after a step");
        }
    }

    [Test]
    public void DisposeFreesTheNetwork()
    {
        Model model;
        using (var network = Trained())
            model = Model.FromBytes(WholeModel(network.ToBytes()));
        Network inner = model.Network;
        int handle = inner.Handle;
        model.Dispose();
        Assert.IsTrue(model.IsDisposed);
        Assert.IsTrue(inner.IsDisposed);
        Assert.AreEqual(0, NativeMethods.NN_InputSize(handle), "the library freed it");
        Assert.Throws<ObjectDisposedException>(() => model.Predict(Samples[0]));
        Assert.Throws<ObjectDisposedException>(() => model.PredictBatch(new double[1, 3]));
        model.Dispose();
        CollectionAssert.AreEqual(new[] { "chat", "Straße" }, model.Labels, "what was read stays");
    }

    [Test]
    public void LoadReadsAFileAndNamesItInRefusals()
    {
        string folder = NewFolder("model");
        try
        {
            using (var network = Trained())
            {
                string path = Path.Combine(folder, "whole.tarvelo");
                File.WriteAllBytes(path, WholeModel(network.ToBytes()));
                using (var model = Model.Load(path))
                    AssertSameBits(Expected(network, Samples[3]), model.Predict(Samples[3]), "from the file");
                byte[] cut = WholeModel(network.ToBytes());
                File.WriteAllBytes(path, cut.Take(cut.Length - 5).ToArray());
                var e = Assert.Throws<ModelFileException>(() => Model.Load(path).Dispose());
                StringAssert.StartsWith(path + ": truncated at byte ", e.Message);
                Assert.AreEqual(path, e.FileName);
                Assert.Throws<FileNotFoundException>(() => Model.Load(Path.Combine(folder, "missing.tarvelo")));
                Assert.Throws<ModelFileException>(() => Model.Load(folder));
            }
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }

    // ModelTool's model-predict prints Predict's bits for load-forward's
    // samples, then the labels.
    [Test]
    public void ModelToolPrintsThePredictionsAndLabels()
    {
        string folder = NewFolder("model-tool");
        try
        {
            using (var network = Trained())
            {
                string path = Path.Combine(folder, "whole.tarvelo");
                File.WriteAllBytes(path, WholeModel(network.ToBytes()));
                var expected = new List<string>();
                for (int s = 0; s < 5; ++s)
                {
                    double[] x = Enumerable.Range(0, 3).Select(j => (((s * 7 + j * 3) % 11) - 5) / 4.0).ToArray();
                    expected.Add(string.Join(" ", Expected(network, x).Select(v => Bits(v).ToString("x16"))));
                }
                expected.Add("labels: chat\tStraße");
                string output;
                int status = Bash("mono " + Quote(Path.Combine(BuildFolder, "ModelTool.exe")) + " model-predict " + Quote(path),
                                  out output);
                Assert.AreEqual(0, status, output);
                CollectionAssert.AreEqual(expected, output.Split('\n').Where(line => line.Length > 0));

                File.WriteAllBytes(path, network.ToBytes());
                Bash("mono " + Quote(Path.Combine(BuildFolder, "ModelTool.exe")) + " model-predict " + Quote(path), out output);
                StringAssert.EndsWith("\nlabels: \n", output, "no labels");
            }
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }
}

// Text from a file is shown with its control characters escaped, the same
// table in every Tarvelo host.
[TestFixture]
public class EscapingTests
{
    [TestCase("a\nb", "a\\nb")]
    [TestCase("\x1b[31m", "\\x1b[31m")]
    [TestCase("\\", "\\\\")]
    [TestCase("\u0085", "\\x85")]
    [TestCase("é", "é")]
    [TestCase("\t\r", "\\t\\r")]
    [TestCase("\u007f", "\\x7f")]
    [TestCase("\0\u001f\u009f\u00a0 ~", "\\x00\\x1f\\x9f\u00a0 ~")]
    [TestCase("🧠 label.0", "🧠 label.0")]
    public void EscapeControl(string text, string shown)
    {
        Assert.AreEqual(shown, Escaping.EscapeControl(text));
    }
}
