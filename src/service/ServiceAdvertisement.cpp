/*
 * Logs whether publishing the network service worked: green on success, red on failure, followed
 * by the error map's entries.
 */
#include "SolverDelegate.h"

#include "LogColours.h"

#include <QStringList>

void SolverDelegate::netServiceDidPublish()
{
    append(QStringLiteral("Bonjour service started"), GREEN());
}

void SolverDelegate::netServiceDidNotPublish(const ServicePublisher::ErrorMap& errorDict)
{
    append(QStringLiteral("Bonjour service failed"), RED());
    QStringList entries;
    for (const auto& [key, value] : errorDict)
        entries.append(QStringLiteral("\"%1\": %2").arg(key).arg(value));
    // An empty map prints as "[:]"; otherwise one entry with key a and value 1 reads ["a": 1],
    // entries in the map's iteration order.
    append(entries.isEmpty() ? QStringLiteral("[:]") : QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']'),
           RED());
}
