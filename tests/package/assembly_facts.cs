// Prints what a host's runtime sees of a managed assembly: its name, version,
// runtime and every P/Invoke (library, entry point), one fact a line.
using System;
using System.Reflection;
using System.Runtime.InteropServices;

static class AssemblyFacts {
    static int Main(string[] args) {
        var assembly = Assembly.LoadFrom(args[0]);
        Console.WriteLine("name " + assembly.GetName().Name);
        Console.WriteLine("version " + assembly.GetName().Version);
        Console.WriteLine("runtime " + assembly.ImageRuntimeVersion);
        const BindingFlags every = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static |
                                   BindingFlags.Instance | BindingFlags.DeclaredOnly;
        foreach (var type in assembly.GetTypes())
            foreach (var method in type.GetMethods(every)) {
                var import = (DllImportAttribute)Attribute.GetCustomAttribute(method, typeof(DllImportAttribute));
                if (import != null)
                    Console.WriteLine("import " + import.Value + " " + (import.EntryPoint ?? method.Name));
            }
        return 0;
    }
}
