// Prints what Windows reads from a program file, as Explorer, PowerShell and
// software inventories read it:
//   restool FILE   "fixed FILEVERSION PRODUCTVERSION FILETYPE", a line
//                  "string NAME VALUE" for each string of the version
//                  resource's 040904B0 table, "translation LANG CODEPAGE",
//                  then "manifest" and the manifest's bytes to the end
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// Printed in this order; a name the 040904B0 table lacks is skipped without a message.
const char* const kStrings[] = {"CompanyName",  "FileDescription",  "FileVersion",
                                "InternalName", "LegalCopyright",   "OriginalFilename",
                                "ProductName",  "ProductVersion"};

void printVersion(DWORD high, DWORD low) {
  std::printf(" %lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(high)),
              static_cast<unsigned long>(LOWORD(high)), static_cast<unsigned long>(HIWORD(low)),
              static_cast<unsigned long>(LOWORD(low)));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::printf("usage: restool FILE\n");
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  std::vector<char> info(size);
  // A size of 0 means no version data could be had; testing it first keeps the second call from
  // running on an empty buffer.
  if (size == 0 || !GetFileVersionInfoA(argv[1], 0, size, info.data())) {
    std::printf("no version resource - error %lu\n", GetLastError());
    return 1;
  }
  // VerQueryValueA hands back pointers into `info`, not copies, so the buffer must outlive
  // `fixed`, `value` and `translation`.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
      length < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
    std::printf("no fixed version\n");
    return 1;
  }
  std::printf("fixed");
  printVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  printVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  std::printf(" %lu\n", static_cast<unsigned long>(fixed->dwFileType));
  for (const char* name : kStrings) {
    char path[128];
    std::snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    char* value = nullptr;
    if (VerQueryValueA(info.data(), path, reinterpret_cast<void**>(&value), &length))
      std::printf("string %s %s\n", name, value);
  }
  WORD* translation = nullptr;
  // Prints the first language and code page pair in decimal: 0x0409 and 0x04B0 come out as "1033
  // 1200".
  if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &length) &&
      length >= 2 * sizeof(WORD))
    std::printf("translation %u %u\n", translation[0], translation[1]);

  // Mapped as data, the file can be read without running its code.
  const HMODULE module =
      LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  // Each step passes a null on, so the one check below covers a failed load, a missing manifest
  // and a failed lock.
  const HRSRC found = module ? FindResourceA(module, MAKEINTRESOURCEA(1), RT_MANIFEST) : nullptr;
  const HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr) {
    std::printf("no manifest - error %lu\n", GetLastError());
    return 1;
  }
  std::printf("manifest\n");
  // The resource carries its length apart and need not end in a null, so it can't be printed as a
  // string.
  std::fwrite(data, 1, SizeofResource(module, found), stdout);
  return 0;
}
