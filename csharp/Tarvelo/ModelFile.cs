using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tarvelo
{
    // The portable model file of docs/model-file.md: a header, a table of
    // layers, every weight and bias as little-endian doubles, in version 2
    // a block of sections (input and output transforms, metadata), and a
    // CRC-32 of all that. Network.Save and ToBytes write version 1; Network
    // and Model read both.
    internal static class ModelFile
    {
        const int HeaderSize = 16;
        const int LayerEntrySize = 12;
        const int ChecksumSize = 4;
        const int SectionHeadSize = 8;
        const uint Version = 1;
        const uint SectionsVersion = 2;
        const uint InputTransformKind = 1;
        const uint OutputTransformKind = 2;
        const uint MetadataKind = 3;
        const uint LastKind = MetadataKind;
        static readonly byte[] Magic = { 0x54, 0x41, 0x52, 0x56, 0x45, 0x4C, 0x4F, 0x00 };

        // What a file holds: per layer its shape, its out*in weights and its
        // out biases.
        internal sealed class Contents
        {
            public Layer[] Layers;
            public double[][] Weights;
            public double[][] Biases;

            // Version 2's sections; null (the transforms) or empty (the
            // metadata) when the file has none.
            public Transform InputTransform;
            public Transform OutputTransform;
            public KeyValuePair<string, string>[] Metadata = new KeyValuePair<string, string>[0];
        }

        // One shift and one scale per feature (input) or per output.
        internal sealed class Transform
        {
            public double[] Shift;
            public double[] Scale;
        }

        // Where a section's payload lies: kind, the offset of its head, and
        // its length.
        struct Section
        {
            public uint Kind;
            public long Offset;
            public long Length;
        }

        public static byte[] Write(Contents model)
        {
            long size = HeaderSize + ChecksumSize;
            foreach (Layer layer in model.Layers)
                size += LayerEntrySize + 8L * ((long)layer.WeightCount + layer.Outputs);
            if (size > int.MaxValue)
                throw new InvalidOperationException(string.Format(CultureInfo.InvariantCulture,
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

        // Reads the model file at path. A directory, a device or a pipe is
        // refused before anything is read from it or allocated for it (a
        // pipe without a writer is not even opened, which would wait for
        // one).
        public static Contents ReadFile(string path, bool allowNonFinite)
        {
            // Throws for what is no path at all (an empty one, a zero
            // character), before the C library sees it cut short.
            Path.GetFullPath(path);
            if (Directory.Exists(path) || FileKind.Of(path) == FileKind.Kind.Other)
                throw NotARegularFile(path);
            byte[] bytes;
            using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.Read, 1))
            {
                // Where the kind cannot be asked for, a device or pipe shows
                // itself here: it cannot seek and has no length.
                if (!file.CanSeek) throw NotARegularFile(path);
                long length = file.Length;
                if (length > int.MaxValue)
                    throw new IOException(string.Format(CultureInfo.InvariantCulture,
                        "{0}: the file has {1} bytes, more than this reader holds in one array", path, length));
                bytes = new byte[length];
                int filled = 0;
                for (int read; filled < bytes.Length && (read = file.Read(bytes, filled, bytes.Length - filled)) > 0;)
                    filled += read;
                // A file cut while it was read is checked as it was read.
                if (filled < bytes.Length) Array.Resize(ref bytes, filled);
            }
            return Read(bytes, path, allowNonFinite);
        }

        static ModelFileException NotARegularFile(string path)
        {
            return new ModelFileException(path, "not a regular file", -1,
                "a directory, a device or a pipe holds no model");
        }

        // Replaces the file at path with bytes, or leaves it as it was: the
        // bytes go to a new file beside it, reach the disk, and only then is
        // that file renamed over path. On any failure the new file is
        // removed again and the original exception is thrown. A symbolic
        // link at path is written through: the link stays, and the file it
        // resolves to is replaced, from a new file in that file's folder.
        public static void WriteFile(string path, byte[] bytes)
        {
            string target = WriteTarget(path);
            if (Posix && FileKind.Of(target) == FileKind.Kind.Other)
            {
                // A device or a pipe (/dev/stdout, a FIFO) cannot be
                // replaced, and renamed over it would be gone (for root,
                // /dev/null): the bytes go into it, as a shell's
                // redirection puts them.
                using (var device = new FileStream(target, FileMode.Open, FileAccess.Write, FileShare.ReadWrite, 1))
                    device.Write(bytes, 0, bytes.Length);
                return;
            }
            CheckSizeLimit(path, bytes.LongLength);
            string temporary;
            // A buffer of one byte: every byte goes straight to the file, so
            // that closing it after a failed write has nothing left to write
            // (and to fail on again).
            FileStream file = CreateTemporary(target, out temporary);
            bool closed = false;
            try
            {
                file.Write(bytes, 0, bytes.Length);
                file.Flush(true);
                closed = true;
                file.Dispose();
                Action<string> written = TemporaryWritten;
                if (written != null) written(temporary);
                Rename(temporary, target);
            }
            catch
            {
                if (!closed)
                {
                    try { file.Dispose(); }
                    catch (IOException) { }
                }
                try { File.Delete(temporary); }
                catch (IOException) { }
                catch (UnauthorizedAccessException) { }
                throw;
            }
        }

        // Called with the new file's path once it is written and closed,
        // before the rename: the tests' view of where it goes, and of a
        // failure at that point.
        internal static Action<string> TemporaryWritten = null;

        static long temporaryCounter = -1;

        // A new file beside target, named as every Tarvelo host names it:
        // "{target's name}.tmp-{process id}-{counter}", so that what a save
        // killed midway leaves behind is found by one pattern. A name already
        // taken (a leftover of an earlier process of the same id) moves on
        // to the next number. A target name of more than 200 characters is
        // cut, so that the new name stays within the 255 a name may have.
        static FileStream CreateTemporary(string target, out string temporary)
        {
            string name = Path.GetFileName(target);
            if (name.Length > 200) name = name.Substring(0, 200);
            string prefix = Path.Combine(Path.GetDirectoryName(target), name) + ".tmp-" +
                            ProcessId.ToString(CultureInfo.InvariantCulture) + "-";
            for (int attempt = 0; ; ++attempt)
            {
                temporary = prefix + Interlocked.Increment(ref temporaryCounter).ToString(CultureInfo.InvariantCulture);
                try
                {
                    return new FileStream(temporary, FileMode.CreateNew, FileAccess.Write, FileShare.None, 1);
                }
                catch (IOException) when (attempt < 100 && File.Exists(temporary))
                {
                }
            }
        }

        static int processId;

        static int ProcessId
        {
            get
            {
                if (processId == 0)
                    using (var process = System.Diagnostics.Process.GetCurrentProcess()) processId = process.Id;
                return processId;
            }
        }

        static bool Posix
        {
            get
            {
                return Environment.OSVersion.Platform == PlatformID.Unix ||
                       Environment.OSVersion.Platform == PlatformID.MacOSX;
            }
        }

        // The file a save to path replaces: path itself, or, for a symbolic
        // link, the file the link finally resolves to, as editors write
        // through a link. A link to nothing and a directory are refused
        // before anything is written.
        static string WriteTarget(string path)
        {
            string target = Path.GetFullPath(path);
            if (Posix)
            {
                string link = Unix.ReadLink(target);
                if (link != null)
                {
                    int error;
                    string resolved = Unix.RealPath(target, out error);
                    if (resolved == null)
                    {
                        throw new IOException(path + ": is a symbolic link to " + link + (error == Unix.ENOENT
                            ? ", which does not exist" : ", which cannot be followed (a loop of links?)"));
                    }
                    target = resolved;
                }
            }
            if (Directory.Exists(target)) throw new IOException(path + ": is a directory");
            return target;
        }

        // Under a limit on the size of the files this process writes, the
        // system would stop the process with SIGXFSZ in the middle of the
        // write: a file that would exceed the limit is refused before any
        // file is created.
        static void CheckSizeLimit(string path, long size)
        {
            ulong limit;
            if (!Posix || !Unix.FileSizeLimit(out limit) || (ulong)size <= limit) return;
            throw new IOException(string.Format(CultureInfo.InvariantCulture,
                "{0}: writing it failed ({1} bytes exceed the file size limit of {2} bytes);" +
                " the previous file is unchanged",
                path, size, limit));
        }

        // Puts from in to's place in one step, whether or not to exists.
        static void Rename(string from, string to)
        {
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            {
                // ReplaceFile, behind File.Replace, may leave neither file
                // under to's name when it fails without a backup; MoveFileEx
                // leaves to as it was.
                if (!MoveFileEx(from, to, MoveFileReplaceExisting | MoveFileWriteThrough))
                {
                    int error = Marshal.GetLastWin32Error();
                    throw new IOException(string.Format(CultureInfo.InvariantCulture, "{0}: {1}", to,
                        new System.ComponentModel.Win32Exception(error).Message), unchecked((int)0x80070000) | error);
                }
            }
            else if (File.Exists(to))
            {
                File.Replace(from, to, null);    // rename(2)
            }
            else
            {
                File.Move(from, to);             // rename(2), refused if to appeared meanwhile
            }
        }

        const uint MoveFileReplaceExisting = 0x1;
        const uint MoveFileWriteThrough = 0x8;

        [DllImport("kernel32.dll", EntryPoint = "MoveFileExW", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern bool MoveFileEx(string existingFileName, string newFileName, uint flags);

        // Checks the file in the documented order and refuses it at the first
        // failure, in the words of docs/model-file.md's table. Every size is
        // checked against the bytes that remain before anything is allocated
        // for it, in long arithmetic, so a hostile file cannot make this
        // allocate more than its own length.
        public static Contents Read(byte[] bytes, string name, bool allowNonFinite)
        {
            long length = bytes.LongLength;
            if (length < HeaderSize + ChecksumSize)
                throw Refuse(name, "truncated", length, "a model file has at least 20 bytes, this one has {0}", length);
            for (int i = 0; i < Magic.Length; ++i)
                if (bytes[i] != Magic[i])
                    throw Refuse(name, "not a Tarvelo model file", i,
                        "its first 8 bytes are not TARVELO and a zero byte");
            uint version = GetU32(bytes, 8);
            if (version != Version && version != SectionsVersion)
                throw Refuse(name, "unknown format version", 8, "version {0}, this reader reads versions 1 and 2",
                             version);

            // The checksum's four bytes count among those that remain.
            uint count = GetU32(bytes, 12);
            long tableAndChecksum = (long)LayerEntrySize * count + ChecksumSize;
            if (tableAndChecksum > length - HeaderSize)
                throw Refuse(name, "truncated", HeaderSize,
                    "the table of {0} layers and the checksum need {1} bytes, {2} remain",
                             count, tableAndChecksum, length - HeaderSize);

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
                // A layer of 0 inputs or 0 outputs would declare a width that
                // no parameter backs: a reader could then be made to work in
                // proportion to a count that the file's bytes do not hold.
                uint inputs = GetU32(bytes, entry), outputs = GetU32(bytes, entry + 4);
                if (inputs == 0)
                    throw Refuse(name, "empty layer", entry, "layer {0} has 0 inputs, at least 1", k);
                if (inputs > int.MaxValue)
                    throw Refuse(name, "too large", entry, "layer {0} has {1} inputs, at most 2147483647", k, inputs);
                if (outputs == 0)
                    throw Refuse(name, "empty layer", entry + 4, "layer {0} has 0 outputs, at least 1", k);
                if (outputs > int.MaxValue)
                    throw Refuse(name, "too large", entry + 4,
                        "layer {0} has {1} outputs, at most 2147483647", k, outputs);
                long weights = (long)inputs * outputs;
                if (weights > int.MaxValue)
                    throw Refuse(name, "too large", entry, "layer {0} is {1}x{2}, {3} weights, at most 2147483647",
                                 k, inputs, outputs, weights);
                // Here the checksum's bytes do not count.
                long parameterBytes = 8 * (weights + outputs);
                long remaining = length - ChecksumSize - cursor;
                if (parameterBytes > remaining)
                    throw Refuse(name, "truncated", cursor,
                        "layer {0}'s parameters need {1} bytes, {2} remain before the checksum",
                                 k, parameterBytes, remaining);
                model.Layers[k] = new Layer((int)inputs, (int)outputs, Activation.Linear);
                activations[k] = GetU32(bytes, entry + 8);
                parameterOffsets[k] = cursor;
                cursor += parameterBytes;
            }

            var sections = new List<Section>();
            if (version == SectionsVersion) cursor = ReadSectionHeads(bytes, name, cursor, sections);

            long after = length - ChecksumSize - cursor;
            if (after > 0)
                throw Refuse(name, "overlong", cursor + ChecksumSize,
                             after == 1 ? "1 byte follows the checksum" : "{0} bytes follow the checksum", after);
            uint stored = GetU32(bytes, (int)cursor), computed = Crc32(bytes, (int)cursor);
            if (stored != computed)
                throw Refuse(name, "bad checksum", cursor, "the file says 0x{0:X8}, its bytes give 0x{1:X8}", stored,
                    computed);

            for (int k = 0; k < count; ++k)
            {
                int entry = HeaderSize + LayerEntrySize * k;
                Layer layer = model.Layers[k];
                if (activations[k] >= ActivationTable.Count)
                    throw Refuse(name, "unknown activation", entry + 8,
                        "layer {0} has activation code {1}, the codes are 0 to {2}",
                                 k, activations[k], ActivationTable.Count - 1);
                if (k > 0 && layer.Inputs != model.Layers[k - 1].Outputs)
                    throw Refuse(name, "does not fit", entry, "layer {0} takes {1} inputs, layer {2} gives {3} outputs",
                                 k, layer.Inputs, k - 1, model.Layers[k - 1].Outputs);
                model.Layers[k] = new Layer(layer.Inputs, layer.Outputs, (Activation)activations[k]);
            }

            // The kinds are in increasing order, so the transforms' lengths
            // are checked before the metadata is parsed.
            int modelInputs = count == 0 ? 0 : model.Layers[0].Inputs;
            int modelOutputs = count == 0 ? 0 : model.Layers[count - 1].Outputs;
            long[] keyOffsets = null;
            foreach (Section section in sections)
            {
                if (section.Kind == InputTransformKind)
                    CheckTransformLength(name, section, "input", modelInputs);
                else if (section.Kind == OutputTransformKind)
                    CheckTransformLength(name, section, "output", modelOutputs);
                else
                    model.Metadata = ReadMetadata(bytes, name, section, out keyOffsets);
            }
            if (keyOffsets != null)
                CheckLabels(name, model.Metadata, keyOffsets, sections[sections.Count - 1].Offset + SectionHeadSize,
                            count == 0 ? 0 : modelOutputs == 1 ? 2 : modelOutputs);

            for (int k = 0; k < count; ++k)
            {
                Layer layer = model.Layers[k];
                int at = (int)parameterOffsets[k];
                model.Weights[k] = ReadValues(bytes, ref at, layer.WeightCount, allowNonFinite, name, k, layer.Inputs);
                model.Biases[k] = ReadValues(bytes, ref at, layer.Outputs, allowNonFinite, name, k, 0);
            }

            // Unlike weights, a transform is never allowed a non-finite value:
            // it would turn every prediction into one.
            foreach (Section section in sections)
            {
                if (section.Kind == InputTransformKind)
                    model.InputTransform = ReadTransform(bytes, name, section, "input", modelInputs);
                else if (section.Kind == OutputTransformKind)
                    model.OutputTransform = ReadTransform(bytes, name, section, "output", modelOutputs);
            }
            return model;
        }

        // Version 2's section count and the head of every section, from
        // cursor (the end of the parameters); returns where the checksum must
        // start. Only the heads are read here: the payloads are checked once
        // the checksum holds.
        static long ReadSectionHeads(byte[] bytes, string name, long cursor, List<Section> sections)
        {
            long end = bytes.LongLength - ChecksumSize;
            if (end - cursor < 4)
                throw Refuse(name, "truncated", cursor,
                    "the section count needs 4 bytes, {0} remain before the checksum", end - cursor);
            uint count = GetU32(bytes, (int)cursor);
            cursor += 4;
            // Every section takes at least its head's 8 bytes, so a count
            // larger than the file is refused at the first head that does not
            // fit, and nothing is allocated for it.
            uint previous = 0;
            for (uint s = 0; s < count; ++s)
            {
                if (end - cursor < SectionHeadSize)
                    throw Refuse(name, "truncated", cursor,
                        "section {0}'s head needs 8 bytes, {1} remain before the checksum", s, end - cursor);
                uint kind = GetU32(bytes, (int)cursor);
                if (kind < 1 || kind > LastKind)
                    throw Refuse(name, "unknown section", cursor, "section {0} has kind {1}, the kinds are 1 to 3",
                                 s, kind);
                if (s > 0 && kind <= previous)
                    throw Refuse(name, "section out of order", cursor, "section {0} has kind {1} after kind {2}",
                                 s, kind, previous);
                uint payload = GetU32(bytes, (int)cursor + 4);
                long remaining = end - cursor - SectionHeadSize;
                if (payload > remaining)
                    throw Refuse(name, "truncated", cursor + 4,
                        "section {0}'s payload needs {1} bytes, {2} remain before the checksum", s, payload, remaining);
                sections.Add(new Section { Kind = kind, Offset = cursor, Length = payload });
                previous = kind;
                cursor += SectionHeadSize + payload;
            }
            return cursor;
        }

        static void CheckTransformLength(string name, Section section, string which, int width)
        {
            long expected = 16L * width;
            if (section.Length != expected)
                throw Refuse(name, "section does not fit", section.Offset + 4,
                    "the {0} transform has {1} bytes, 16 x {2} = {3} expected", which, section.Length, width, expected);
        }

        // width shifts then width scales, each finite, every scale non-zero.
        static Transform ReadTransform(byte[] bytes, string name, Section section, string which, int width)
        {
            var transform = new Transform { Shift = new double[width], Scale = new double[width] };
            int at = (int)section.Offset + SectionHeadSize;
            for (int part = 0; part < 2; ++part)
            {
                double[] values = part == 0 ? transform.Shift : transform.Scale;
                string what = part == 0 ? "shift" : "scale";
                for (int j = 0; j < width; ++j, at += 8)
                {
                    double value = GetF64(bytes, at);
                    string fault = double.IsNaN(value) ? "NaN"
                        : double.IsPositiveInfinity(value) ? "+infinity"
                        : double.IsNegativeInfinity(value) ? "-infinity"
                        : part == 1 && value == 0 ? "0"
                        : null;
                    if (fault != null)
                        throw Refuse(name, "bad transform", at, "{0} {1} {2} is {3}", which, what, j, fault);
                    values[j] = value;
                }
            }
            return transform;
        }

        static readonly Encoding StrictUtf8 = new UTF8Encoding(false, true);

        // The metadata's pairs in file order, and where each key's first byte
        // is. Every length is checked against what remains of the payload
        // before anything is allocated for it.
        static KeyValuePair<string, string>[] ReadMetadata(byte[] bytes, string name, Section section,
                                                           out long[] keyOffsets)
        {
            long start = section.Offset + SectionHeadSize;
            long end = start + section.Length;
            if (section.Length < 4)
                throw BadMetadata(name, start, "the pair count needs 4 bytes, {0} remain", section.Length);
            uint count = GetU32(bytes, (int)start);
            // A pair takes at least its two lengths' 8 bytes.
            if (8L * count > section.Length - 4)
                throw BadMetadata(name, start, "the pair count {0} needs more bytes than the section has", count);
            var pairs = new KeyValuePair<string, string>[count];
            keyOffsets = new long[count];
            var keys = new HashSet<string>(StringComparer.Ordinal);
            long at = start + 4;
            for (uint p = 0; p < count; ++p)
            {
                if (end - at < 4)
                    throw BadMetadata(name, at, "pair {0}'s key length needs 4 bytes, {1} remain", p, end - at);
                long keyField = at;
                uint keyLength = GetU32(bytes, (int)at);
                at += 4;
                if (keyLength > end - at)
                    throw BadMetadata(name, keyField, "pair {0}'s key length {1} exceeds the {2} bytes left",
                                      p, keyLength, end - at);
                if (keyLength == 0) throw BadMetadata(name, keyField, "pair {0}'s key is empty", p);
                string key = Utf8(bytes, at, keyLength);
                if (key == null) throw BadMetadata(name, at, "pair {0}'s key is not UTF-8", p);
                // C strings end at the first NUL: "a\0z" would be "a" there.
                if (key.IndexOf('\0') >= 0) throw BadMetadata(name, at, "pair {0}'s key holds a NUL byte", p);
                if (!keys.Add(key))
                    throw BadMetadata(name, at, "pair {0} repeats the key {1}", p, Escaping.EscapeControl(key));
                keyOffsets[p] = at;
                at += keyLength;

                if (end - at < 4)
                    throw BadMetadata(name, at, "pair {0}'s value length needs 4 bytes, {1} remain", p, end - at);
                long valueField = at;
                uint valueLength = GetU32(bytes, (int)at);
                at += 4;
                if (valueLength > end - at)
                    throw BadMetadata(name, valueField, "pair {0}'s value length {1} exceeds the {2} bytes left",
                                      p, valueLength, end - at);
                string value = Utf8(bytes, at, valueLength);
                if (value == null) throw BadMetadata(name, at, "pair {0}'s value is not UTF-8", p);
                if (value.IndexOf('\0') >= 0) throw BadMetadata(name, at, "pair {0}'s value holds a NUL byte", p);
                at += valueLength;
                pairs[p] = new KeyValuePair<string, string>(key, value);
            }
            if (at < end)
                throw BadMetadata(name, at,
                    end - at == 1 ? "1 byte follows the last pair" : "{0} bytes follow the last pair", end - at);
            return pairs;
        }

        // A model with a key that begins with "label." is a classifier, and
        // its labels are exactly label.0 ... label.{C-1}, C being the number
        // its outputs take (two for a single output, the probability of
        // label.1). Refuses the first label key that is not one of them,
        // then the first label missing. countOffset is where the metadata's
        // pair count is; the work is bounded by the pairs present, never by
        // C.
        static void CheckLabels(string name, KeyValuePair<string, string>[] pairs, long[] keyOffsets,
                                long countOffset, long labelCount)
        {
            var present = new List<long>();
            for (int p = 0; p < pairs.Length; ++p)
            {
                string key = pairs[p].Key;
                if (!key.StartsWith(LabelPrefix, StringComparison.Ordinal)) continue;
                long index = LabelIndex(key);
                if (index >= 0 && index < labelCount)
                {
                    present.Add(index);
                    continue;
                }
                if (labelCount == 0)
                    throw Refuse(name, "bad labels", keyOffsets[p],
                        "pair {0}'s key {1} is not a label of this model, which has no outputs",
                        p, Escaping.EscapeControl(key));
                throw Refuse(name, "bad labels", keyOffsets[p],
                    "pair {0}'s key {1} is not a label of this model," +
                    " whose outputs take {2} labels, label.0 to label.{3}",
                    p, Escaping.EscapeControl(key), labelCount, labelCount - 1);
            }
            if (present.Count == 0 || present.Count == labelCount) return;
            // The keys are unique, so the indices are: the first one not at
            // its own place in sorted order is missing.
            present.Sort();
            long missing = 0;
            while (missing < present.Count && present[(int)missing] == missing) ++missing;
            throw Refuse(name, "bad labels", countOffset,
                "label.{0} is missing: the model's outputs take {1} labels, label.0 to label.{2}",
                missing, labelCount, labelCount - 1);
        }

        const string LabelPrefix = "label.";

        // The index of a label key in canonical decimal ("label.0",
        // "label.12"), or -1 for any other text after the prefix ("label.01",
        // "label.+1", "label.x", "label.").
        static long LabelIndex(string key)
        {
            int start = LabelPrefix.Length, digits = key.Length - start;
            if (digits < 1 || digits > 10 || (digits > 1 && key[start] == '0')) return -1;
            long index = 0;
            for (int i = start; i < key.Length; ++i)
            {
                if (key[i] < '0' || key[i] > '9') return -1;
                index = index * 10 + (key[i] - '0');
            }
            return index;
        }

        // The UTF-8 text of length bytes at at, or null when they are not
        // UTF-8 (an encoded surrogate or an overlong form included).
        static string Utf8(byte[] bytes, long at, uint length)
        {
            try
            {
                return StrictUtf8.GetString(bytes, (int)at, (int)length);
            }
            catch (DecoderFallbackException)
            {
                return null;
            }
        }

        static ModelFileException BadMetadata(string name, long offset, string what, params object[] values)
        {
            return Refuse(name, "bad metadata", offset, what, values);
        }

        // count values from at; weights when inputs > 0 (named by output and
        // input), biases otherwise.
        static double[] ReadValues(byte[] bytes, ref int at, int count, bool allowNonFinite,
                                   string name, int layer, int inputs)
        {
            var values = new double[count];
            for (int i = 0; i < count; ++i, at += 8)
            {
                double value = GetF64(bytes, at);
                if (!allowNonFinite && (double.IsNaN(value) || double.IsInfinity(value)))
                {
                    string kind = double.IsNaN(value) ? "NaN" : value > 0 ? "+infinity" : "-infinity";
                    if (inputs > 0)
                        throw Refuse(name, "non-finite weight", at, "layer {0}'s weight [{1}, {2}] is {3}",
                                     layer, i / inputs, i % inputs, kind);
                    throw Refuse(name, "non-finite weight", at, "layer {0}'s bias {1} is {2}", layer, i, kind);
                }
                values[i] = value;
            }
            return values;
        }

        // The detail is formatted without the current culture: the words are
        // the same on every machine.
        static ModelFileException Refuse(string name, string problem, long offset, string detail,
            params object[] values)
        {
            return new ModelFileException(name, problem, offset, string.Format(CultureInfo.InvariantCulture, detail,
                values));
        }

        static uint GetU32(byte[] bytes, int at)
        {
            return bytes[at] | (uint)bytes[at + 1] << 8 | (uint)bytes[at + 2] << 16 | (uint)bytes[at + 3] << 24;
        }

        static double GetF64(byte[] bytes, int at)
        {
            return BitConverter.Int64BitsToDouble((long)GetU32(bytes, at) | (long)GetU32(bytes, at + 4) << 32);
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

    // The kind of file a path names, asked of the C library on Linux (where
    // the native library runs besides Windows) before the file is opened.
    internal static class FileKind
    {
        internal enum Kind { Regular, Other, Unknown }

        const uint TypeMask = 0xF000;   // S_IFMT
        const uint RegularType = 0x8000; // S_IFREG

        [DllImport("libc.so.6", EntryPoint = "stat")]
        static extern int Stat(string path, [Out] byte[] buffer);

        // The entry point of C libraries older than glibc 2.33.
        [DllImport("libc.so.6", EntryPoint = "__xstat")]
        static extern int XStat(int version, string path, [Out] byte[] buffer);

        // Where st_mode lies in struct stat, and __xstat's version: x86-64's
        // own layout, or the generic one of 64-bit ARM.
        static readonly int modeOffset = RuntimeInformation.ProcessArchitecture == Architecture.X64 ? 24
            : RuntimeInformation.ProcessArchitecture == Architecture.Arm64 ? 16 : -1;
        static readonly int statVersion = RuntimeInformation.ProcessArchitecture == Architecture.X64 ? 1 : 0;

        static bool unavailable = Environment.OSVersion.Platform != PlatformID.Unix || modeOffset < 0;

        // Unknown when the path cannot be asked about (it may not exist, or
        // this is not Linux): opening it then tells.
        internal static Kind Of(string path)
        {
            if (unavailable) return Kind.Unknown;
            var buffer = new byte[256];    // struct stat is 144 bytes
            int result;
            try
            {
                try { result = Stat(path, buffer); }
                catch (EntryPointNotFoundException) { result = XStat(statVersion, path, buffer); }
            }
            catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException)
            {
                unavailable = true;
                return Kind.Unknown;
            }
            if (result != 0) return Kind.Unknown;
            return (BitConverter.ToUInt32(buffer, modeOffset) & TypeMask) == RegularType ? Kind.Regular : Kind.Other;
        }
    }

    // What a save asks of a POSIX system's C library: symbolic links and
    // the file size limit. Where the library cannot be reached, a save
    // knows no link and no limit, as on Windows.
    internal static class Unix
    {
        internal const int ENOENT = 2;
        const int RlimitFsize = 1;

        [DllImport("libc.so.6", EntryPoint = "readlink", SetLastError = true)]
        static extern IntPtr ReadLinkCall(string path, [Out] byte[] buffer, UIntPtr size);

        [DllImport("libc.so.6", EntryPoint = "realpath", SetLastError = true)]
        static extern IntPtr RealPathCall(string path, IntPtr resolved);

        [DllImport("libc.so.6", EntryPoint = "free")]
        static extern void Free(IntPtr pointer);

        [StructLayout(LayoutKind.Sequential)]
        struct Rlimit
        {
            public UIntPtr Current, Maximum;
        }

        [DllImport("libc.so.6", EntryPoint = "getrlimit", SetLastError = true)]
        static extern int GetRlimit(int resource, out Rlimit limit);

        static bool unavailable;

        static bool Unavailable(Exception e)
        {
            if (!(e is DllNotFoundException || e is EntryPointNotFoundException)) return false;
            unavailable = true;
            return true;
        }

        // The text of the symbolic link at path, or null when path is no
        // link (or nothing at all).
        internal static string ReadLink(string path)
        {
            if (unavailable) return null;
            try
            {
                for (int size = 256; ; size *= 4)
                {
                    var buffer = new byte[size];
                    long length = (long)ReadLinkCall(path, buffer, (UIntPtr)(uint)size);
                    if (length < 0) return null;
                    if (length < size) return Encoding.UTF8.GetString(buffer, 0, (int)length);
                    if (size > 1 << 20) return null;
                }
            }
            catch (Exception e) when (Unavailable(e))
            {
                return null;
            }
        }

        // The absolute path with every link resolved, or null and errno.
        internal static string RealPath(string path, out int error)
        {
            error = 0;
            if (unavailable) return path;
            IntPtr resolved;
            try
            {
                resolved = RealPathCall(path, IntPtr.Zero);
            }
            catch (Exception e) when (Unavailable(e))
            {
                return path;
            }
            if (resolved == IntPtr.Zero)
            {
                error = Marshal.GetLastWin32Error();
                return null;
            }
            try
            {
                int length = 0;
                while (Marshal.ReadByte(resolved, length) != 0) ++length;
                var bytes = new byte[length];
                Marshal.Copy(resolved, bytes, 0, length);
                return Encoding.UTF8.GetString(bytes);
            }
            finally
            {
                Free(resolved);
            }
        }

        // The soft limit on the size of a file this process writes; false
        // when there is none (RLIM_INFINITY, all bits set) or it cannot be
        // asked for.
        internal static bool FileSizeLimit(out ulong limit)
        {
            limit = 0;
            if (unavailable) return false;
            Rlimit value;
            try
            {
                if (GetRlimit(RlimitFsize, out value) != 0) return false;
            }
            catch (Exception e) when (Unavailable(e))
            {
                return false;
            }
            limit = (ulong)value.Current;
            return limit != (IntPtr.Size == 8 ? ulong.MaxValue : uint.MaxValue);
        }
    }
}
