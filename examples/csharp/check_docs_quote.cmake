# docs/api.md quotes the binding's P/Invoke declarations
# (csharp/Tarvelo/NativeMethods.cs) from its first using line to the end;
# fails when the two have drifted apart.
file(READ ${DOC} doc)
file(READ ${SOURCE} source)
string(FIND "${source}" "using System;" start)
string(SUBSTRING "${source}" ${start} -1 quoted)
string(STRIP "${quoted}" quoted)
string(FIND "${doc}" "${quoted}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "${DOC} no longer quotes ${SOURCE}: copy the file's declarations into its C# section")
endif()
