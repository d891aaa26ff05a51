#pragma once

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// A stdio file closed when its owner goes.
using File = std::unique_ptr<FILE, FileCloser>;
