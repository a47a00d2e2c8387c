/* Loads a DLL's symbols as the Windows debuggers do, through dbghelp
 * (under wine, wine's), and prints where they came from and each named
 * symbol's offset in the DLL:
 *   pdb_symbols DLL NAME...  ->  "type 3 Tarvelo.pdb", "NAME 0xRVA" lines
 * Type 3 is SymPdb: the PDB beside the DLL matched the DLL's GUID and age;
 * without one dbghelp falls back to the export table (type 4). */
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>

int main(int argc, char **argv) {
  HANDLE process = GetCurrentProcess();
  char path[MAX_PATH];
  if (argc < 2 || !GetFullPathNameA(argv[1], MAX_PATH, path, NULL) || !SymInitialize(process, ".", FALSE)) {
    printf("usage: pdb_symbols DLL NAME...\n");
    return 2;
  }
  DWORD64 base = SymLoadModuleEx(process, NULL, path, NULL, 0x10000000, 0, NULL, 0);
  if (!base) {
    printf("cannot load %s: error %lu\n", path, GetLastError());
    return 1;
  }
  IMAGEHLP_MODULE64 module = {sizeof module};
  if (!SymGetModuleInfo64(process, base, &module)) return 1;
  printf("type %d %s\n", (int)module.SymType, module.LoadedPdbName);
  char buffer[sizeof(SYMBOL_INFO) + 256];
  SYMBOL_INFO *symbol = (SYMBOL_INFO *)buffer;
  for (int i = 2; i < argc; ++i) {
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    if (SymFromName(process, argv[i], symbol))
      printf("%s %#llx\n", argv[i], (unsigned long long)(symbol->Address - base));
  }
  return 0;
}
