// SPDX-License-Identifier: MIT
// Names of the result codes, and the one mapping from an open's errno.
#include "platform/base/errors.h"

#include <cerrno>

namespace {

// Translates in two directions: a result code into printable text through a constant table, and an
// errno into a result code through a switch. The two share no mutable state, so calls need no
// order.
struct NamedCode {
  USHORT code;
  const char* name;
};

constexpr NamedCode kNames[] = {
    {0, "NO_ERROR"},
    {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
    {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    {ERROR_NOT_READY, "ERROR_NOT_READY"},
    {ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT"},
    {ERROR_READ_FAULT, "ERROR_READ_FAULT"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
    {ERROR_NO_PROC_SLOTS, "ERROR_NO_PROC_SLOTS"},
    {ERROR_OPEN_FAILED, "ERROR_OPEN_FAILED"},
    {ERROR_INVALID_CATEGORY, "ERROR_INVALID_CATEGORY"},
    {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT"},
};

}  // namespace

// Returns a string literal, never null, so the caller must not free it. A code without a row in
// kNames, say 3, falls through to ERROR_UNKNOWN.
const char* ErrorName(USHORT code) {
  for (const NamedCode& n : kNames) {
    if (n.code == code) return n.name;
  }
  return "ERROR_UNKNOWN";
}

namespace platform {

USHORT OpenErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EBUSY:
    // On Linux EAGAIN has this same value, so adding it as a case would not compile.
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // Also catches 0, so call this only after a failure.
    default: return ERROR_OPEN_FAILED;
  }
}

}  // namespace platform
