// NUnit fixtures of the native library's search: which runtimes/ folder of
// the NuGet package a process of each system and architecture takes, and
// the error that names a process the package has no library for.
using System.Runtime.InteropServices;
using NUnit.Framework;
using Tarvelo;

[TestFixture]
public class RuntimeFolderTests
{
    [TestCase(false, Architecture.X64, "linux-x64")]
    [TestCase(true, Architecture.X64, "win-x64")]
    [TestCase(false, Architecture.Arm64, "linux-arm64")]
    [TestCase(true, Architecture.Arm64, null)]
    [TestCase(false, Architecture.X86, null)]
    [TestCase(true, Architecture.X86, null)]
    [TestCase(false, Architecture.Arm, null)]
    [TestCase(true, Architecture.Arm, null)]
    public void EachSystemAndArchitectureTakesItsFolder(bool windows, Architecture architecture, string folder)
    {
        Assert.AreEqual(folder, NativeLibraryLoader.RuntimeIdentifierOf(windows, architecture));
        string note = NativeLibraryLoader.NoPackagedLibrary(windows, architecture);
        if (folder != null)
        {
            Assert.IsNull(note, "a process the package has a library for");
            return;
        }
        StringAssert.Contains((windows ? "Windows" : "Linux") + " on " + architecture + " ", note);
        StringAssert.Contains("win-x64, linux-x64 and linux-arm64", note);
    }
}
