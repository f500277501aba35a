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

// The user of this process's token, or (TokenOwner) the owner that the
// objects it makes get by default.
inline std::string processUserSid(TOKEN_INFORMATION_CLASS kind = TokenUser) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return "?";
  unsigned char buffer[512];
  DWORD size = 0;
  std::string s = "?";
  if (GetTokenInformation(token, kind, buffer, sizeof buffer, &size))
    s = sidText(kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
  CloseHandle(token);
  return s;
}

// Fills `sd` with a descriptor owned by BUILTIN\Users and open to everyone:
// what another account could give an object that it makes first. *users is
// the owner's SID, for LocalFree. Null, else the step that failed (see
// GetLastError).
inline const char* foreignDescriptor(SECURITY_DESCRIPTOR* sd, PSID* users) {
  if (!ConvertStringSidToSidA("S-1-5-32-545", users))
    return "ConvertStringSidToSidA";
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE) ||
      !SetSecurityDescriptorOwner(sd, *users, FALSE))
    return "descriptor";
  return nullptr;
}
