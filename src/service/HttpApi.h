#pragma once

class HttpServer;
class SolverDelegate;

// The four routes of the HTTP API: the upload form, POST and PUT uploads, and the status.
// The handlers touch the solver only through its thread-safe status operations and solvePath,
// so they never wait for the main thread, the job or each other.
namespace HttpApi {

void addRoutes(HttpServer& server, SolverDelegate& solver);

} // namespace HttpApi
