using System.Globalization;
using System.IO;

namespace Tarvelo
{
    // A model file refused by Network.Load, Network.FromBytes, Model.Load or
    // Model.FromBytes. An
    // IOException, so that a host catching I/O errors around a load also
    // catches a damaged file. The message is "<file>: <problem> at byte
    // <offset>: <detail>", or "<file>: <problem>: <detail>" for a refusal
    // without an offset, in the same words as every other Tarvelo reader.
    public class ModelFileException : IOException
    {
        public ModelFileException(string fileName, string problem, long offset, string detail)
            : base(Describe(fileName, problem, offset, detail))
        {
            FileName = fileName;
            Problem = problem;
            Offset = offset;
            Detail = detail;
        }

        static string Describe(string fileName, string problem, long offset, string detail)
        {
            return offset < 0
                ? string.Format(CultureInfo.InvariantCulture, "{0}: {1}: {2}", fileName, problem, detail)
                : string.Format(CultureInfo.InvariantCulture, "{0}: {1} at byte {2}: {3}", fileName, problem, offset,
                    detail);
        }

        // The file's path, or the name given to FromBytes.
        public string FileName { get; private set; }

        // What is wrong, in the words of docs/model-file.md: "not a regular
        // file", "truncated", "not a Tarvelo model file", "unknown format
        // version", "empty layer", "too large", "unknown section", "section
        // out of order", "overlong", "bad checksum", "unknown activation",
        // "does not fit", "section does not fit", "bad metadata", "bad
        // labels", "non-finite weight" or "bad transform".
        public string Problem { get; private set; }

        // Where in the file the problem is; -1 for a refusal that names no
        // byte ("not a regular file", refused before anything is read).
        public long Offset { get; private set; }

        // The words after the problem and offset.
        public string Detail { get; private set; }
    }
}
