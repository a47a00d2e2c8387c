using System.IO;

namespace Tarvelo
{
    // A model file refused by Network.Load or Network.FromBytes. An
    // IOException, so that a host catching I/O errors around a load also
    // catches a damaged file.
    public class ModelFileException : IOException
    {
        public ModelFileException(string fileName, string problem, long offset, string detail)
            : base(string.Format("{0}: {1} at byte {2}: {3}", fileName, problem, offset, detail))
        {
            FileName = fileName;
            Problem = problem;
            Offset = offset;
        }

        // The file's path, or the name given to FromBytes.
        public string FileName { get; private set; }

        // What is wrong, in the words of docs/model-file.md: "truncated",
        // "not a Tarvelo model file", "unknown format version", "too large",
        // "overlong", "bad checksum", "unknown activation", "does not fit" or
        // "non-finite weight".
        public string Problem { get; private set; }

        // Where in the file the problem is.
        public long Offset { get; private set; }
    }
}
