#pragma once

#include "HttpMessage.h"

#include <QByteArrayList>

#include <variant>
#include <vector>

// The route table: method and path to handler. Filled before the server starts and only read
// afterwards, so lookups need no lock.
class HttpRouter {
public:
    using Handler = std::variant<HttpHandler, HttpUploadHandler>;

    void add(const QString& method, const QString& path, Handler handler);

    // The handler whose method equals the request's exactly and whose path has the same
    // percent-decoded pieces (empty pieces dropped), so "/api/status/" and "/api/status?x"
    // reach "/api/status". Null when none matches.
    const Handler* find(const QString& method, const QString& path) const;

    static QByteArrayList pathPieces(const QString& path);

private:
    struct Route {
        QString method;
        QByteArrayList pieces;
        Handler handler;
    };
    std::vector<Route> m_routes;
};
