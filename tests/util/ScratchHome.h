#pragma once

#include <string>

namespace ScratchHome {

// Makes a fresh folder "/tmp/<prefix>-XXXXXX" and points HOME, the XDG folders and TMPDIR into
// it, so a test or benchmark never touches the user's own files. Gives the folder's path.
std::string make(const std::string& prefix);

} // namespace ScratchHome
