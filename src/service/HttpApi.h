#pragma once

class HttpServer;
class SolverDelegate;

// The four routes of the HTTP API: the upload form, POST and PUT uploads, and the status.
// The handlers run on the server's event loop and touch the solver only through its thread-safe
// status operations and solvePath, so they never wait for the main thread, the job or each other.
// An upload's body goes to a private side file as it arrives; the solver is claimed once the body
// is complete. An upload that arrives while the solver is busy, or whose announced length the
// temporary folder's disk cannot take beside the uploads under way, is refused before its body.
namespace HttpApi {

void addRoutes(HttpServer& server, SolverDelegate& solver);

} // namespace HttpApi
