/*
 * Reads Tarvelo.dll's version resource the way Explorer's file properties
 * do and checks it against the version in tarvelo.h: the numeric file and
 * product versions, and the product name, description and version strings.
 *
 * usage: version_resource_host DLL
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "tarvelo.h"

/* Two steps are needed because # does not expand its operand: STR expands the version macro to its
   number first, and STR2 then quotes it. STR2 alone would give the text TARVELO_VERSION_MAJOR. */
#define STR2(x) #x
#define STR(x) STR2(x)
#define VERSION_TEXT STR(TARVELO_VERSION_MAJOR) "." STR(TARVELO_VERSION_MINOR) "." STR(TARVELO_VERSION_PATCH)

static int failures = 0;

/* Looks up one string in the resource and counts a failure instead of stopping, so one run reports
   each mismatch. When expected is null the comparison is skipped and only presence counts. */
static void expect_string(const void *block, const char *name, const char *expected) {
  wchar_t query[128], wanted[128];
  wchar_t *value = NULL;
  UINT length = 0;
  /* The path picks one language and code page block; a string stored only under another block is
     reported as missing. */
  swprintf(query, 128, L"\\StringFileInfo\\040904B0\\%hs", name);
  swprintf(wanted, 128, L"%hs", expected);
  if (!VerQueryValueW(block, query, (void **)&value, &length) || value == NULL) {
    printf("%s: missing\n", name);
    ++failures;
  } else if (expected != NULL && wcscmp(value, wanted) != 0) {
    printf("%s: \"%ls\", expected \"%s\"\n", name, value, expected);
    ++failures;
  } else {
    printf("%s: %ls\n", name, value);
  }
}

int main(int argc, char **argv) {
  static char block[65536];
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT length = 0;
  /* MAKELONG takes the low word first, so minor sits below major. Version 1.2.3 would give
     0x00010002 here and 0x00030000 in version_ls, whose zero low word requires the fourth number
     to be 0. */
  const DWORD version_ms = MAKELONG(TARVELO_VERSION_MINOR, TARVELO_VERSION_MAJOR);
  const DWORD version_ls = MAKELONG(0, TARVELO_VERSION_PATCH);
  DWORD size;

  if (argc != 2) {
    fprintf(stderr, "usage: %s DLL\n", argv[0]);
    return 2;
  }
  size = GetFileVersionInfoSizeA(argv[1], NULL);
  /* A resource larger than the buffer is refused, since GetFileVersionInfoA would cut it short. */
  if (size == 0 || size > sizeof block || !GetFileVersionInfoA(argv[1], 0, sizeof block, block)) {
    printf("%s has no version resource\n", argv[1]);
    return 1;
  }
  if (!VerQueryValueW(block, L"\\", (void **)&fixed, &length) || length < sizeof *fixed ||
      fixed->dwSignature != 0xFEEF04BD) {
    printf("no fixed file information\n");
    return 1;
  }
  printf("file version %lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
         (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
         (unsigned long)LOWORD(fixed->dwFileVersionLS));
  if (fixed->dwFileVersionMS != version_ms || fixed->dwFileVersionLS != version_ls ||
      fixed->dwProductVersionMS != version_ms || fixed->dwProductVersionLS != version_ls) {
    printf("numeric versions differ from tarvelo.h's " VERSION_TEXT "\n");
    ++failures;
  }
  if (fixed->dwFileType != VFT_DLL) {
    printf("file type %lu is not a DLL\n", (unsigned long)fixed->dwFileType);
    ++failures;
  }
  expect_string(block, "ProductName", "Tarvelo");
  expect_string(block, "FileVersion", VERSION_TEXT);
  expect_string(block, "ProductVersion", VERSION_TEXT);
  expect_string(block, "OriginalFilename", "Tarvelo.dll");
  expect_string(block, "FileDescription", NULL);
  expect_string(block, "CompanyName", NULL);
  printf(failures ? "FAILED\n" : "version resource matches tarvelo.h\n");
  /* Exit code 2 is kept for wrong usage; 1 covers an unreadable resource as well as counted
     mismatches. */
  return failures ? 1 : 0;
}
