#pragma once

// SIDs as text, for the tests and test tools that read back access lists.

#include <windows.h>
#include <sddl.h>

#include <string>

inline std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text))
    return "?";
  std::string s = text;
  LocalFree(text);
  return s;
}

// The user of this process's token.
inline std::string processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return "?";
  unsigned char buffer[512];
  DWORD size = 0;
  std::string s = "?";
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
    s = sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return s;
}
