// What the speed programs share: their command line, the processor's name
// and the library's exports as this program's own copy has them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "kernels/kernel_sets.h"
#include "tarvelo.h"
#include "tarvelo_loader.h"

namespace bench {

//   PROGRAM [--library PATH] [--set NAME | --every-set] [--rounds N]
struct Options {
  const char *library = nullptr;  // a built library to load instead of this program's copy
  const char *set = nullptr;      // a kernel set to force
  bool every_set = false;
  int rounds = 7;
};

// False, after printing the usage, when the command line is not understood.
inline bool parse_options(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc)
      options.library = argv[++i];
    else if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc)
      options.set = argv[++i];
    else if (std::strcmp(argv[i], "--every-set") == 0)
      options.every_set = true;
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      options.rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--library PATH] [--set NAME | --every-set] [--rounds N]\n", argv[0]);
      return false;
    }
  }
  return true;
}

// The processor's brand string (CPUID), for the figures' heading.
inline std::string cpu_model() {
  char brand[49] = {};
#if defined(__x86_64__)
  unsigned regs[12];
  for (unsigned leaf = 0; leaf < 3; ++leaf)
    __get_cpuid(0x80000002u + leaf, &regs[4 * leaf], &regs[4 * leaf + 1], &regs[4 * leaf + 2], &regs[4 * leaf + 3]);
  std::memcpy(brand, regs, 48);
#endif
  std::string model(brand);
#if defined(__aarch64__)
  // ARM processors have no brand string: their implementer and part
  // numbers (MIDR_EL1), as Linux lists them (lscpu names them).
  if (std::FILE *cpuinfo = std::fopen("/proc/cpuinfo", "r")) {
    char line[256];
    std::string implementer, part;
    while (std::fgets(line, sizeof line, cpuinfo) != nullptr && (implementer.empty() || part.empty())) {
      const char *colon = std::strchr(line, ':');
      if (colon == nullptr) continue;
      std::string value(colon + 1);
      value.erase(value.find_last_not_of(" \t\n") + 1);
      if (std::strncmp(line, "CPU implementer", 15) == 0) implementer = value;
      if (std::strncmp(line, "CPU part", 8) == 0) part = value;
    }
    std::fclose(cpuinfo);
    if (!implementer.empty()) model = "ARM, implementer" + implementer + ", part" + part;
  }
  if (model.empty()) model = "ARM (no CPU implementer in /proc/cpuinfo: an emulator?)";
#endif
  model.erase(0, model.find_first_not_of(' '));
  model.erase(model.find_last_not_of(' ') + 1);
  return model;
}

inline const char *build_label() {
#if defined(_WIN32)
  return "Windows build (mingw-w64, run under wine here)";
#else
  return "Linux build";
#endif
}

// The exports the programs call, from the library's objects linked in.
inline TarveloApi linked_api() {
  TarveloApi api{};
  api.Create = NN_Create;
  api.Free = NN_Free;
  api.AddDense = NN_AddDense;
  api.SetWeights = NN_SetWeights;
  api.ForwardBatch = NN_ForwardBatch;
  api.TrainBatch = NN_TrainBatch;
  return api;
}

// Loads a built library as a host does; says why on stderr when it cannot.
inline bool load_library(const char *path, TarveloApi &api) {
  if (tarvelo_load(&api, path)) return true;
  std::fprintf(stderr, "cannot load %s: %s\n", path, api.error);
  return false;
}

// The heading of a loaded library's table. It chooses its kernel set as
// this program's copy did: the same processor, the same TARVELO_KERNEL_SET.
inline std::string loaded_library_label(const char *path) {
  return std::string(path) + ", loaded as a host loads it, with the kernel set it chose (" + tarvelo::kernels().name +
         ")";
}

// The kernel sets to measure the linked-in copy with: every set this
// machine runs, the one forced, or the one chosen at load.
inline std::vector<std::string> kernel_sets_to_measure(const Options &options) {
  std::vector<std::string> names;
  if (options.every_set) {
    for (const tarvelo::KernelSet *s : tarvelo::runnable_kernel_sets()) names.push_back(s->name);
  } else {
    names.push_back(options.set != nullptr ? options.set : tarvelo::kernels().name);
  }
  return names;
}

}  // namespace bench
