/*
 * Judges a kernel object by its owner SID alone, compared first with two well-known accounts, then
 * with this process's token; a failed query counts as no match.
 */
#include "platform/owner-win32.h"

#include <aclapi.h>

namespace {

// Whether `sid` is the `kind` (TokenUser or TokenOwner) of this process's
// token.
bool isInToken(TOKEN_INFORMATION_CLASS kind, PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  bool same = false;
  DWORD size = 0;
  // Called without a buffer, this fails but leaves the needed byte count in size.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  void* info = size != 0 ? LocalAlloc(LPTR, size) : nullptr;
  if (info != nullptr && GetTokenInformation(token, kind, info, size, &size)) {
    const PSID theirs = kind == TokenUser ? static_cast<TOKEN_USER*>(info)->User.Sid
                                          : static_cast<TOKEN_OWNER*>(info)->Owner;
    same = EqualSid(sid, theirs) != FALSE;
  }
  // theirs points into info, so info is freed only after the comparison; LocalFree accepts null.
  LocalFree(info);
  CloseHandle(token);
  return same;
}

}  // namespace

bool trustedOwner(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  // owner points into sd, so the verdict must be reached before sd is freed; IsValidSid goes first
  // because the comparisons need a valid SID.
  const bool trusted = owner != nullptr && IsValidSid(owner) &&
                       (IsWellKnownSid(owner, WinLocalSystemSid) ||
                        IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                        isInToken(TokenUser, owner) || isInToken(TokenOwner, owner));
  LocalFree(sd);
  return trusted;
}

