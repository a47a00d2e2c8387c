// Finds the native library before the first call into it, where the
// runtime's own search would not look: a NuGet package's layout unpacked
// beside the program keeps it in runtimes/<rid>/native, which .NET
// Framework and Mono never search. Network and Monitor call Load() before
// their first P/Invoke; a host that calls NativeMethods directly calls it
// once itself.
//
// The order: beside Tarvelo.Net.dll or the program (the runtime finds it
// there by itself), then runtimes/<rid>/native under either folder (the
// folder of this process's system and processor: win-x64, linux-x64 or
// linux-arm64; none for a process the package has no library for), then
// the system's search (PATH on Windows, LD_LIBRARY_PATH and ld.so's
// folders on Linux). A library found in runtimes/ is loaded by its full
// path, so that the P/Invokes bind to it: on Windows with LoadLibraryW
// (a DLL of that name already loaded is the one DllImport takes, on .NET
// Framework, .NET and Mono alike); on Linux, where dlopen matches no name
// against a library loaded by its path, through a dllmap entry from
// "tarvelo" to the path on Mono, and a DllImportResolver on .NET.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

// The NUnit tests reach the runtime-folder table below.
[assembly: InternalsVisibleTo("NetworkTests")]

namespace Tarvelo
{
    public static class NativeLibraryLoader
    {
        static readonly object gate = new object();
        static volatile bool loaded;
        static string path;

        static bool Windows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        // The native library's file name on this system.
        public static string FileName
        {
            get { return Windows ? "Tarvelo.dll" : "libtarvelo.so"; }
        }

        // The runtime identifier of the package folder this process takes
        // its library from (the library is 64-bit only): win-x64,
        // linux-x64 or linux-arm64; null in a process the NuGet package
        // carries no library for (Windows on Arm64, say).
        public static string RuntimeIdentifier
        {
            get { return RuntimeIdentifierOf(Windows, RuntimeInformation.ProcessArchitecture); }
        }

        // The package's folder under runtimes/ for a process on Windows or,
        // otherwise, Linux, running as `architecture`; null where the
        // package has none.
        internal static string RuntimeIdentifierOf(bool windows, Architecture architecture)
        {
            switch (architecture)
            {
                case Architecture.X64:
                    return windows ? "win-x64" : "linux-x64";
                case Architecture.Arm64:
                    return windows ? null : "linux-arm64";
                default:
                    return null;
            }
        }

        // What the not-found error adds when the package has no folder for
        // the process: its system and architecture; null when it has one.
        internal static string NoPackagedLibrary(bool windows, Architecture architecture)
        {
            if (RuntimeIdentifierOf(windows, architecture) != null)
                return null;
            return "the NuGet package carries no native library for " + (windows ? "Windows" : "Linux")
                   + " on " + architecture + " (its runtimes/ holds win-x64, linux-x64 and linux-arm64)";
        }

        // Finds and loads the native library once; returns the full path it
        // was loaded from, or FileName when the runtime's own search finds
        // it. Throws DllNotFoundException naming the file and every folder
        // searched when it is nowhere (or cannot be loaded), and the
        // process's architecture when the package has no folder for it, and
        // BadImageFormatException in a 32-bit process.
        public static string Load()
        {
            if (loaded)
                return path;
            lock (gate)
            {
                if (!loaded)
                {
                    path = Find();
                    loaded = true;
                }
                return path;
            }
        }

        static string Find()
        {
            if (IntPtr.Size != 8)
                throw new BadImageFormatException(
                    FileName + " is 64-bit only: run the host as a 64-bit process (Platform target x64, "
                    + "or AnyCPU without \"Prefer 32-bit\")");
            var searched = new List<string>();
            var problems = new List<string>();
            foreach (string folder in Folders())
            {
                string beside = Path.Combine(folder, FileName);
                searched.Add(folder);
                if (File.Exists(beside) && TryLoad(beside, problems) && Bind(beside, problems))
                    return beside;
            }
            Architecture architecture = RuntimeInformation.ProcessArchitecture;
            string identifier = RuntimeIdentifierOf(Windows, architecture);
            foreach (string folder in identifier == null ? new string[0] : Folders())
            {
                string packaged = Path.Combine(Path.Combine(folder, "runtimes"),
                                               Path.Combine(identifier, "native"));
                searched.Add(packaged);
                string candidate = Path.Combine(packaged, FileName);
                if (File.Exists(candidate) && TryLoad(candidate, problems) && Bind(candidate, problems))
                    return candidate;
            }
            searched.Add(Windows ? "the system's DLL search path (PATH)"
                                 : "the system's library search path (LD_LIBRARY_PATH, /etc/ld.so.cache)");
            if (TryLoad(FileName, problems))
                return FileName;
            string message = "Tarvelo's native library " + FileName + " was not found; searched "
                             + string.Join(", ", searched.ToArray());
            string unpackaged = NoPackagedLibrary(Windows, architecture);
            if (unpackaged != null)
                message += "; " + unpackaged;
            if (problems.Count > 0)
                message += ". " + string.Join("; ", problems.ToArray());
            throw new DllNotFoundException(message);
        }

        // The folder of Tarvelo.Net.dll, then the program's, each once.
        static IEnumerable<string> Folders()
        {
            var folders = new List<string>();
            string assembly = typeof(NativeLibraryLoader).Assembly.Location;
            if (!string.IsNullOrEmpty(assembly))
                folders.Add(Path.GetDirectoryName(Path.GetFullPath(assembly)));
            string program = AppDomain.CurrentDomain.BaseDirectory;
            if (!string.IsNullOrEmpty(program))
            {
                program = Path.GetFullPath(program).TrimEnd(Path.DirectorySeparatorChar);
                if (!folders.Exists(folder => string.Equals(folder, program, StringComparison.OrdinalIgnoreCase)))
                    folders.Add(program);
            }
            return folders;
        }

        // Loads the library by a full path or, given a bare name, through
        // the system's search; a load that fails adds the loader's reason.
        // What is loaded stays loaded: the P/Invokes then find it.
        static bool TryLoad(string file, List<string> problems)
        {
            try
            {
                if (Windows)
                {
                    if (LoadLibraryW(file) != IntPtr.Zero)
                        return true;
                    int error = Marshal.GetLastWin32Error();
                    if (file.IndexOf(Path.DirectorySeparatorChar) >= 0)
                        problems.Add(file + " could not be loaded (Windows error " + error + ")");
                    return false;
                }
                string reason;
                if (Dl.Open(file, out reason) != IntPtr.Zero)
                    return true;
                bool missing = reason != null && reason.IndexOf("No such file", StringComparison.Ordinal) >= 0;
                if (file.IndexOf('/') >= 0 || !missing)
                    problems.Add(reason ?? file + " could not be loaded");
                return false;
            }
            catch (Exception error) when (error is DllNotFoundException || error is EntryPointNotFoundException)
            {
                problems.Add("the system's loader could not be called: " + error.Message);
                return false;
            }
        }

        // Makes the P/Invokes bind to the library loaded from `file`. Windows
        // needs nothing more. Mono gets a dllmap entry (before the methods
        // that call the library are compiled: see Network); .NET Core 3 and
        // later a DllImportResolver for this assembly, set through
        // reflection since net472 cannot name it, that hands over the
        // library loaded by its path.
        static bool Bind(string file, List<string> problems)
        {
            if (Windows)
                return true;
            if (Type.GetType("Mono.Runtime") != null)
            {
                try
                {
                    MonoDllMap(IntPtr.Zero, NativeMethods.Library, null, file, null);
                    return true;
                }
                catch (Exception error) when (error is DllNotFoundException || error is EntryPointNotFoundException)
                {
                    problems.Add("Mono could not be told to use " + file + ": " + error.Message);
                    return false;
                }
            }
            Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver");
            if (nativeLibrary == null || resolverType == null)
                return true;
            try
            {
                resolved = file;
                MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver",
                                                         new[] { typeof(Assembly), resolverType });
                MethodInfo resolve = typeof(NativeLibraryLoader).GetMethod(
                    "Resolve", BindingFlags.NonPublic | BindingFlags.Static);
                set.Invoke(null, new object[] { typeof(NativeLibraryLoader).Assembly,
                                                Delegate.CreateDelegate(resolverType, resolve) });
                return true;
            }
            catch (Exception error)
            {
                Exception reason = error is TargetInvocationException && error.InnerException != null
                    ? error.InnerException : error;
                problems.Add(".NET could not be told to use " + file + ": " + reason.Message);
                return false;
            }
        }

        static string resolved;   // the library the resolver hands over

        // The DllImportResolver of .NET Core 3 and later: the library found
        // for "tarvelo", the runtime's own search for any other name.
        static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != NativeMethods.Library)
                return IntPtr.Zero;
            string reason;
            return Dl.Open(resolved, out reason);
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);

        [DllImport("__Internal", EntryPoint = "mono_dllmap_insert", CharSet = CharSet.Ansi)]
        static extern void MonoDllMap(IntPtr image, string dll, string function,
                                      string targetDll, string targetFunction);

        // dlopen and dlerror, from libdl.so.2 where glibc still has one and
        // from libc.so.6 (where glibc 2.34 moved them) otherwise.
        static class Dl
        {
            const int Now = 2;   // RTLD_NOW: every symbol bound at once, so a broken library fails here

            // Loads `file`; a null handle comes with dlerror's reason.
            public static IntPtr Open(string file, out string reason)
            {
                try
                {
                    return Open(true, file, out reason);
                }
                catch (DllNotFoundException)
                {
                    return Open(false, file, out reason);
                }
            }

            // dlerror is called first: binding the P/Invokes may itself
            // fail to load a name or two, and the reason read afterwards
            // must be dlopen's.
            static IntPtr Open(bool libdl, string file, out string reason)
            {
                if (libdl) LibdlError(); else LibcError();
                IntPtr handle = libdl ? LibdlOpen(file, Now) : LibcOpen(file, Now);
                IntPtr text = handle != IntPtr.Zero ? IntPtr.Zero : libdl ? LibdlError() : LibcError();
                reason = text == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(text);
                return handle;
            }

            [DllImport("libdl.so.2", EntryPoint = "dlopen")]
            static extern IntPtr LibdlOpen(string file, int mode);

            [DllImport("libdl.so.2", EntryPoint = "dlerror")]
            static extern IntPtr LibdlError();

            [DllImport("libc.so.6", EntryPoint = "dlopen")]
            static extern IntPtr LibcOpen(string file, int mode);

            [DllImport("libc.so.6", EntryPoint = "dlerror")]
            static extern IntPtr LibcError();
        }
    }
}
