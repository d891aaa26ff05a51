#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

// Some libraries (CFITSIO) open their files without close-on-exec. A call that may open a file
// in such a library runs inside a `LibraryOpening` for that path, which marks every descriptor
// the process then holds on the file close-on-exec as it ends. Starting a program that does not
// close what it inherits holds `blockLibraryOpenings()`, so it never starts while one is open
// and unmarked.
class LibraryOpening {
public:
    explicit LibraryOpening(std::string path);
    ~LibraryOpening();
    LibraryOpening(const LibraryOpening&) = delete;
    LibraryOpening& operator=(const LibraryOpening&) = delete;

private:
    std::string m_path;
    std::shared_lock<std::shared_mutex> m_opening;
};

std::unique_lock<std::shared_mutex> blockLibraryOpenings();
