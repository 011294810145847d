#pragma once
// Replacing a small file so that a kill or a power cut at any moment leaves either the old
// or the new content: a temporary file beside it ("<path>.tmp", mode 0600) is written and
// flushed, renamed over the file, and the folder is flushed so the rename lasts. The
// temporary file is always created anew (see CreateFreshFile): whatever holds its name, a
// link or a FIFO included, is removed and never followed or waited on.
#include <string>
#include <string_view>

// False with strError (the step and errno's text) when any step failed; the old file then
// stays whole and the temporary file is removed. Not safe for two writers of one path at
// once: callers serialise their writes.
bool WriteFileAtomically(const std::string& strPath, std::string_view data,
                         std::string& strError);
