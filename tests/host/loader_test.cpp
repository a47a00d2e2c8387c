// tarvelo_loader.h refusing a library that lacks an export: the message
// names the path and the missing export, and however long the path, it is
// cut to TarveloApi.error and never written past it (the linux-asan preset
// runs this too, with the TarveloApi on the heap at its exact size).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tarvelo_loader.h"

#ifndef NOT_TARVELO_LIBRARY
#error "NOT_TARVELO_LIBRARY must name a library that lacks Tarvelo's exports"
#endif

namespace {

// The library's path written out to exactly `length` bytes (or its
// shortest, if that is longer) by "/." steps that stay in its folder, and
// one more "/" for an odd count.
std::string library_path_of_length(std::size_t length) {
  const std::filesystem::path library(NOT_TARVELO_LIBRARY);
  std::string path = library.has_parent_path() ? library.parent_path().string() : ".";
  const std::string name = library.filename().string();
  std::size_t padding = length > path.size() + 1 + name.size() ? length - (path.size() + 1 + name.size()) : 0;
  if (padding % 2 == 1) path += "/";
  for (padding /= 2; padding > 0; --padding) path += "/.";
  return path + "/" + name;
}

// The TarveloApi followed by bytes that must stay untouched.
struct Guarded {
  TarveloApi api;
  unsigned char after[16];
};

TEST(Loader, ALibraryLackingAnExportIsRefusedWithAMessageCutToItsBuffer) {
  const std::size_t room = sizeof(TarveloApi{}.error) - 1;
  ASSERT_EQ(room, 511u);
  // 466 is the first length whose message fills the buffer before the
  // export's name; 511 fills it with the path alone.
  for (std::size_t length : {std::size_t{0}, std::size_t{300}, std::size_t{465}, std::size_t{466}, std::size_t{467},
                             std::size_t{510}, std::size_t{511}, std::size_t{512}, std::size_t{700}}) {
    const std::string path = library_path_of_length(length);
    if (length > 0) {
      ASSERT_EQ(path.size(), length);
    }
    SCOPED_TRACE(path.size());
    const std::string expected = (path + ": not a Tarvelo library: an export is missing (NN_Free)").substr(0, room);

    auto api = std::make_unique<TarveloApi>();
    std::memset(api.get(), 0x5A, sizeof *api);
    EXPECT_FALSE(tarvelo_load(api.get(), path.c_str()));
    EXPECT_EQ(api->module, nullptr);
    EXPECT_EQ(std::string(api->error), expected);

    auto guarded = std::make_unique<Guarded>();
    std::memset(guarded.get(), 0x5A, sizeof *guarded);
    EXPECT_FALSE(tarvelo_load(&guarded->api, path.c_str()));
    for (unsigned char byte : guarded->after) ASSERT_EQ(byte, 0x5A) << "written past TarveloApi.error";
  }
}

}  // namespace
