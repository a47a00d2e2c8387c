// Linked into libtarvelo.so alone, which carries its own copy of libstdc++
// and of libgcc's unwinder (-static-libstdc++ -static-libgcc): the few things
// that copy takes from a glibc newer than the oldest one the library loads
// on (cmake/glibc_baseline.cmake), provided here instead, and the memory it
// would keep after an unload. Never in the static library that the tests and
// tools link: there, these definitions would stand in for glibc's own for
// the whole program. In libtarvelo.so they are local (tarvelo.map), so they
// serve its own code alone.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>

// libstdc++'s reference counts (shared_ptr's, its strings') skip the atomic
// instructions while glibc (2.32 and later) says the process has a single
// thread. This variable, in the library's place of glibc's, never says so:
// the counts are always atomic, as under any older glibc.
char __libc_single_threaded = 0;
#endif

#if defined(DLFO_STRUCT_HAS_EH_DBASE)
namespace {

struct ObjectSearch {
  std::uintptr_t address;
  dl_find_object *result;
};

// dl_iterate_phdr's callback: fills the result and stops at the loaded
// object one of whose segments holds the address.
int find_object(dl_phdr_info *info, std::size_t, void *data) {
  auto &search = *static_cast<ObjectSearch *>(data);
  std::uintptr_t start = UINTPTR_MAX, end = 0;
  bool holds = false;
  void *eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t finish = begin + segment.p_memsz;
      holds = holds || (search.address >= begin && search.address < finish);
      start = begin < start ? begin : start;
      end = finish > end ? finish : end;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void *>(begin);
    }
  }
  if (!holds) return 0;
  *search.result = dl_find_object{};
  search.result->dlfo_map_start = reinterpret_cast<void *>(start);
  search.result->dlfo_map_end = reinterpret_cast<void *>(end);
  search.result->dlfo_eh_frame = eh_frame;
  return 1;
}

}  // namespace

// The unwinder asks glibc (2.35 and later) for the exception frame table
// (PT_GNU_EH_FRAME) of the object that holds a return address; this answers
// from dl_iterate_phdr, which every glibc has, as the unwinder itself did
// before. Only what the unwinder reads is filled: no link map.
extern "C" int _dl_find_object(void *address, dl_find_object *result) noexcept {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result};
  return dl_iterate_phdr(find_object, &search) == 1 ? 0 : -1;
}
#endif

// Frees the C++ runtime's emergency exception buffer (libstdc++), which
// nothing frees at unload: a host that loads and unloads the library
// repeatedly would otherwise lose it each time.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {
__attribute__((destructor)) void free_runtime_buffers() { __gnu_cxx::__freeres(); }
}  // namespace
