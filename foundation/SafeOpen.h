#pragma once
// Opening the service's own files in its folder so that an entry planted under one of its
// names cannot redirect or stall it: a symbolic link is never followed (a file outside the
// folder is never written or read through it), a FIFO never blocks the open or a read, and
// only a regular file is used.
#include <sys/types.h>

#include <string>

// Opens an existing regular file. nFlags: O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND or
// O_TRUNC as wanted, never O_CREAT; O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC and O_NOCTTY are
// added. The entry must be a regular file by fstat of the open descriptor (no race with a
// swap after a stat); O_NONBLOCK is cleared again before it is returned. Answers like
// open(2): a descriptor the caller owns (wrap it in UniqueFd), or -1 with errno: ELOOP for a
// symlink, EISDIR for a folder, EINVAL for a FIFO, socket or device.
int OpenRegularFile(const std::string& strPath, int nFlags);

// Creates strPath anew for writing (O_WRONLY, mode nMode less the umask): whatever entry
// holds the name (a stale file, a symlink, a FIFO) is unlinked first, which removes the
// entry itself and never the target of a link, then the file is created with O_CREAT |
// O_EXCL | O_NOFOLLOW, so an entry planted between the two steps fails the create (EEXIST)
// instead of being opened. A folder under the name fails too. Answers like open(2).
int CreateFreshFile(const std::string& strPath, mode_t nMode);
