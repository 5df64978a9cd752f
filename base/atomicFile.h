// Whole-file replacement that never leaves a half-written file: the bytes go to the
// file's temporary twin (its name and ".new") in the same folder, are flushed to disk
// and renamed over the old file. A twin left by a process killed half-way is replaced
// by the next write. Any thread; the writes of one process are serialised.
#pragma once

#include "base/utf8.h"

#include <string>
#include <sys/types.h>

// The new file keeps the old one's permission bits, or gets modeWhenNew (never
// filtered by the umask) when there was none. A symbolic link is followed, so the
// file it names is replaced and the link stays. False, with the old file untouched
// and no temporary file left, on any failure.
bool writeFileAtomically(const utf8& path, const std::string& bytes, mode_t modeWhenNew);

// The same, telling a temporary file that could not be created apart from a failed
// write or rename.
enum class atomicWriteResult { written, openFailed, writeFailed };
atomicWriteResult replaceFileAtomically(const utf8& path, const std::string& bytes, mode_t modeWhenNew);

// The permission bits of an existing file, or `fallback` when it cannot be read.
mode_t fileModeOr(const utf8& path, mode_t fallback);
