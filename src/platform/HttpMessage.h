#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>

// A request as a handler sees it. Header names are lower-case; every text is read as ISO 8859-1,
// one character per byte.
struct HttpRequest {
    QString method;
    // The target without its query.
    QString path;
    std::map<QString, QString> headers;
    // Exactly the bytes announced by "content-length"; empty without it.
    QByteArray body;

    // The header's value, or an empty text.
    QString header(const QString& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? QString() : found->second;
    }
};

// A handler's answer, always sent with status 200.
struct HttpResponse {
    QByteArray contentType;
    QByteArray body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
