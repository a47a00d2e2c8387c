using System.Globalization;
using System.Text;

namespace Tarvelo
{
    // Keys, labels and values come from model files that anyone may write.
    // Printed as they are, a line feed in a key forges a line of output and
    // an escape sequence reaches the terminal; so every message that quotes
    // such text shows its control characters escaped, in the same way in
    // every Tarvelo host (C, Python and C#).
    public static class Escaping
    {
        // text with backslash, tab, line feed and carriage return as
        // backslash escapes, and every other C0 or C1 control character
        // (U+0000 to U+001F, U+007F to U+009F) as \x and two lower-case hex
        // digits; every other character as it is. Null gives null.
        public static string EscapeControl(string text)
        {
            if (text == null) return null;
            StringBuilder shown = null;
            for (int i = 0; i < text.Length; ++i)
            {
                char c = text[i];
                string escape = c == '\\' ? "\\\\"
                    : c == '\t' ? "\\t"
                    : c == '\n' ? "\\n"
                    : c == '\r' ? "\\r"
                    : c < 0x20 || (c >= 0x7F && c <= 0x9F)
                        ? "\\x" + ((int)c).ToString("x2", CultureInfo.InvariantCulture)
                    : null;
                if (escape == null)
                {
                    if (shown != null) shown.Append(c);
                    continue;
                }
                if (shown == null) shown = new StringBuilder(text, 0, i, text.Length + 8);
                shown.Append(escape);
            }
            return shown == null ? text : shown.ToString();
        }
    }
}
