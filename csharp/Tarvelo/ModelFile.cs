using System;
using System.Globalization;

namespace Tarvelo
{
    // The portable model file of docs/model-file.md, version 1: a header, a
    // table of layers, every weight and bias as little-endian doubles, and
    // a CRC-32 of all that. Network.Save, Load, ToBytes and FromBytes use it.
    internal static class ModelFile
    {
        const int HeaderSize = 16;
        const int LayerEntrySize = 12;
        const int ChecksumSize = 4;
        const uint Version = 1;
        static readonly byte[] Magic = { 0x54, 0x41, 0x52, 0x56, 0x45, 0x4C, 0x4F, 0x00 };

        // What a file holds: per layer its shape, its out*in weights and its
        // out biases.
        internal sealed class Contents
        {
            public Layer[] Layers;
            public double[][] Weights;
            public double[][] Biases;
        }

        public static byte[] Write(Contents model)
        {
            long size = HeaderSize + ChecksumSize;
            foreach (Layer layer in model.Layers)
                size += LayerEntrySize + 8L * ((long)layer.WeightCount + layer.Outputs);
            if (size > int.MaxValue)
                throw new InvalidOperationException(string.Format(
                    "the network's model file would have {0} bytes, more than one array can hold", size));

            byte[] bytes = new byte[size];
            Array.Copy(Magic, bytes, Magic.Length);
            PutU32(bytes, 8, Version);
            PutU32(bytes, 12, (uint)model.Layers.Length);
            int at = HeaderSize;
            foreach (Layer layer in model.Layers)
            {
                PutU32(bytes, at, (uint)layer.Inputs);
                PutU32(bytes, at + 4, (uint)layer.Outputs);
                PutU32(bytes, at + 8, (uint)layer.Activation);
                at += LayerEntrySize;
            }
            for (int k = 0; k < model.Layers.Length; ++k)
            {
                foreach (double w in model.Weights[k]) { PutF64(bytes, at, w); at += 8; }
                foreach (double b in model.Biases[k]) { PutF64(bytes, at, b); at += 8; }
            }
            PutU32(bytes, at, Crc32(bytes, at));
            return bytes;
        }

        // Checks the file in the documented order and refuses it at the first
        // failure. Every size is checked against the bytes that remain before
        // anything is allocated for it, in long arithmetic, so a hostile file
        // cannot make this allocate more than its own length.
        public static Contents Read(byte[] bytes, string name, bool allowNonFinite)
        {
            long length = bytes.LongLength;
            if (length < HeaderSize + ChecksumSize)
                throw Refuse(name, "truncated", 0, string.Format(
                    "a model file has at least 20 bytes, this one has {0}", length));
            for (int i = 0; i < Magic.Length; ++i)
                if (bytes[i] != Magic[i])
                    throw Refuse(name, "not a Tarvelo model file", i,
                        "the file does not begin with the bytes of TARVELO and a zero byte");
            uint version = GetU32(bytes, 8);
            if (version != Version)
                throw Refuse(name, "unknown format version", 8, string.Format(
                    "the file is version {0}, this reader knows version 1", version));

            uint count = GetU32(bytes, 12);
            long tableAndChecksum = (long)LayerEntrySize * count + ChecksumSize;
            if (tableAndChecksum > length - HeaderSize)
                throw Refuse(name, "truncated", HeaderSize, string.Format(
                    "the layer count at byte 12 declares {0} layers, whose table and checksum need {1} bytes, " +
                    "and {2} remain", count, tableAndChecksum, length - HeaderSize));

            // count is now at most (length - 20) / 12.
            var model = new Contents
            {
                Layers = new Layer[count],
                Weights = new double[count][],
                Biases = new double[count][],
            };
            var activations = new uint[count];
            var parameterOffsets = new long[count];
            long cursor = HeaderSize + LayerEntrySize * (long)count;
            for (int k = 0; k < count; ++k)
            {
                int entry = HeaderSize + LayerEntrySize * k;
                uint inputs = GetU32(bytes, entry), outputs = GetU32(bytes, entry + 4);
                if (inputs > int.MaxValue)
                    throw Refuse(name, "too large", entry, string.Format(
                        "layer {0} has {1} inputs, more than 2147483647", k, inputs));
                if (outputs > int.MaxValue)
                    throw Refuse(name, "too large", entry + 4, string.Format(
                        "layer {0} has {1} outputs, more than 2147483647", k, outputs));
                long weights = (long)inputs * outputs;
                if (weights > int.MaxValue)
                    throw Refuse(name, "too large", entry, string.Format(
                        "layer {0} has {1} inputs and {2} outputs, {3} weights, more than 2147483647",
                        k, inputs, outputs, weights));
                long parameterBytes = 8 * (weights + outputs);
                long remaining = length - ChecksumSize - cursor;
                if (parameterBytes > remaining)
                    throw Refuse(name, "truncated", cursor, string.Format(
                        "layer {0}'s {1} weights and {2} biases need {3} bytes, and {4} remain before the checksum",
                        k, weights, outputs, parameterBytes, remaining));
                model.Layers[k] = new Layer((int)inputs, (int)outputs, Activation.Linear);
                activations[k] = GetU32(bytes, entry + 8);
                parameterOffsets[k] = cursor;
                cursor += parameterBytes;
            }

            if (length - ChecksumSize > cursor)
                throw Refuse(name, "overlong", cursor + ChecksumSize, string.Format(
                    "{0} bytes follow the checksum at byte {1}", length - ChecksumSize - cursor, cursor));
            uint stored = GetU32(bytes, (int)cursor), computed = Crc32(bytes, (int)cursor);
            if (stored != computed)
                throw Refuse(name, "bad checksum", cursor, string.Format(
                    "the file says 0x{0:X8}, its bytes give 0x{1:X8}", stored, computed));

            for (int k = 0; k < count; ++k)
            {
                int entry = HeaderSize + LayerEntrySize * k;
                Layer layer = model.Layers[k];
                if (activations[k] > (uint)Activation.BipolarSigmoid)
                    throw Refuse(name, "unknown activation", entry + 8, string.Format(
                        "layer {0} has activation code {1}, and the codes are 0 to 4", k, activations[k]));
                if (k > 0 && layer.Inputs != model.Layers[k - 1].Outputs)
                    throw Refuse(name, "does not fit", entry, string.Format(
                        "layer {0} takes {1} inputs, and layer {2} gives {3} outputs",
                        k, layer.Inputs, k - 1, model.Layers[k - 1].Outputs));
                model.Layers[k] = new Layer(layer.Inputs, layer.Outputs, (Activation)activations[k]);
            }

            for (int k = 0; k < count; ++k)
            {
                Layer layer = model.Layers[k];
                int at = (int)parameterOffsets[k];
                model.Weights[k] = ReadValues(bytes, ref at, layer.WeightCount, allowNonFinite, name, k, "weight",
                                              layer.Inputs);
                model.Biases[k] = ReadValues(bytes, ref at, layer.Outputs, allowNonFinite, name, k, "bias", 0);
            }
            return model;
        }

        static double[] ReadValues(byte[] bytes, ref int at, int count, bool allowNonFinite,
                                   string name, int layer, string what, int inputs)
        {
            var values = new double[count];
            for (int i = 0; i < count; ++i, at += 8)
            {
                long bits = (long)GetU32(bytes, at) | (long)GetU32(bytes, at + 4) << 32;
                double value = BitConverter.Int64BitsToDouble(bits);
                if (!allowNonFinite && (double.IsNaN(value) || double.IsInfinity(value)))
                {
                    string where = inputs > 0
                        ? string.Format("{0} {1} (output {2}, input {3})", what, i, i / inputs, i % inputs)
                        : string.Format("{0} {1}", what, i);
                    throw Refuse(name, "non-finite weight", at, string.Format(CultureInfo.InvariantCulture,
                        "layer {0}'s {1} is {2} (Load with allowNonFinite to accept it)", layer, where, value));
                }
                values[i] = value;
            }
            return values;
        }

        static ModelFileException Refuse(string name, string problem, long offset, string detail)
        {
            return new ModelFileException(name, problem, offset, detail);
        }

        static uint GetU32(byte[] bytes, int at)
        {
            return bytes[at] | (uint)bytes[at + 1] << 8 | (uint)bytes[at + 2] << 16 | (uint)bytes[at + 3] << 24;
        }

        static void PutU32(byte[] bytes, int at, uint value)
        {
            for (int i = 0; i < 4; ++i) bytes[at + i] = (byte)(value >> (8 * i));
        }

        // Bit for bit: a negative zero stays negative, a NaN keeps its payload.
        static void PutF64(byte[] bytes, int at, double value)
        {
            ulong bits = (ulong)BitConverter.DoubleToInt64Bits(value);
            for (int i = 0; i < 8; ++i) bytes[at + i] = (byte)(bits >> (8 * i));
        }

        // CRC-32 as zlib computes it (reflected polynomial 0xEDB88320), over
        // the first count bytes.
        static readonly uint[] CrcTable = MakeCrcTable();

        static uint[] MakeCrcTable()
        {
            var table = new uint[256];
            for (uint n = 0; n < 256; ++n)
            {
                uint c = n;
                for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
                table[n] = c;
            }
            return table;
        }

        internal static uint Crc32(byte[] bytes, int count)
        {
            uint c = 0xFFFFFFFFu;
            for (int i = 0; i < count; ++i) c = CrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
            return ~c;
        }
    }
}
