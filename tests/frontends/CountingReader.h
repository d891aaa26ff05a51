#pragma once

#include "HttpMessage.h"

// An upload reader for the server tests: counts the bytes of the body and answers their number.
class CountingReader : public HttpBodyReader {
public:
    void read(QByteArrayView bytes) override { m_size += bytes.size(); }
    std::optional<HttpResponse> finish() override
    {
        return HttpResponse{.contentType = "text/plain", .body = QByteArray::number(m_size)};
    }

private:
    qsizetype m_size = 0;
};
