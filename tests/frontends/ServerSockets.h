#pragma once

#include <QtGlobal>

#include <chrono>

// The server's side of loopback connections, for tests whose HTTP server runs in the test
// process itself: what it has read and what waits to be accepted, so that a test can wait for
// the server instead of sleeping.
namespace ServerSockets {

// The server's descriptor of the connection whose client end is `clientFd`, or -1.
int serverEndOf(int clientFd);

// The descriptor listening on `port`, or -1.
int listeningSocket(quint16 port);

// Connections queued on the listening socket `listenFd`, not yet accepted; -1 on error.
int acceptQueueLength(int listenFd);

// Waits until the server has read every byte sent on `clientFd` (none is in flight or waits in
// its receive queue). False when that takes longer than `ceiling`.
bool waitUntilServerHasRead(int clientFd, std::chrono::milliseconds ceiling = std::chrono::seconds(60));

} // namespace ServerSockets
