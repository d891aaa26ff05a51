#pragma once

#include <sys/resource.h>

// The process's descriptor limit, lowered for a while and set back at the latest when this goes.
class DescriptorLimit {
public:
    DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &m_original); }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // New descriptors must then be below `limit`.
    bool tighten(int limit)
    {
        rlimit tight = m_original;
        tight.rlim_cur = static_cast<rlim_t>(limit);
        return setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    void restore() { setrlimit(RLIMIT_NOFILE, &m_original); }

private:
    rlimit m_original{};
};
