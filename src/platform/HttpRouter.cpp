/*
 * Routes are kept in insertion order and found by a linear scan, so the first route added wins
 * among duplicates. Stored paths and requested paths are split into percent-decoded pieces in the
 * same way before they are compared.
 */
#include "HttpRouter.h"

void HttpRouter::add(const QString& method, const QString& path, Handler handler)
{
    m_routes.push_back({.method = method, .pieces = pathPieces(path), .handler = std::move(handler)});
}

const HttpRouter::Handler* HttpRouter::find(const QString& method, const QString& path) const
{
    const QByteArrayList pieces = pathPieces(path);
    for (const Route& route : m_routes) {
        if (route.method == method && route.pieces == pieces)
            return &route.handler;
    }
    return nullptr;
}

QByteArrayList HttpRouter::pathPieces(const QString& path)
{
    QByteArrayList pieces;
    // The path's characters stand for bytes (ISO 8859-1), so its Latin-1 form is the raw target.
    for (const QByteArray& piece : path.toLatin1().split('/')) {
        // Skipping empty pieces makes "//a//b/" match "/a/b".
        if (!piece.isEmpty())
            pieces.append(QByteArray::fromPercentEncoding(piece));
    }
    return pieces;
}
