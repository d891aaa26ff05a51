#include "HttpApi.h"

#include "ClaimGuard.h"
#include "Constants.h"
#include "HttpServer.h"
#include "MultipartParser.h"
#include "Paths.h"
#include "SolverDelegate.h"

#include <QSaveFile>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

const QByteArray JSON_TYPE = QByteArrayLiteral("application/json");
const QByteArray HTML_TYPE = QByteArrayLiteral("text/html");

const char UPLOAD_FORM[] = "<form action='/api/upload' method='post' enctype='multipart/form-data'>"
                           "Submit FITS file: <input type='file' name='image'>"
                           "<input type='submit' value='Submit'></form>";

const QString DEFAULT_UPLOAD_NAME = QStringLiteral("image.fits");

HttpResponse jsonAnswer(const nlohmann::json& object)
{
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {.contentType = JSON_TYPE, .body = QByteArray::fromStdString(text)};
}

HttpResponse errorAnswer(const char* message)
{
    return jsonAnswer({{"status", "error"}, {"errormessage", message}});
}

HttpResponse successAnswer()
{
    return jsonAnswer({{"status", "success"}});
}

// Holds nothing, with "Solver busy" logged, when the solver is busy.
ClaimGuard claimForUpload(SolverDelegate& solver)
{
    ClaimGuard claim(solver, QStringLiteral("\nProcessing HTTP request"));
    if (!claim.held())
        solver.append(QStringLiteral("Solver busy"), RED());
    return claim;
}

// A failed write is not reported here: the job that follows fails on the file and says so in
// the status. Without a private temporary folder nothing is written at all.
void writeAtomically(const QString& path, const QByteArray& bytes)
{
    if (Paths::temporaryFolder().isEmpty())
        return;
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size())
        file.commit();
}

void startJob(SolverDelegate& solver, const QString& path, qsizetype size)
{
    solver.busy(QStringLiteral("\nFile uploaded to %1 (%2 bytes)").arg(path).arg(size));
    solver.solvePath(path);
}

// The last "filename=" piece of a "content-disposition" value (pieces split at "; "), its text
// between the first double quote and the next (or the piece's end), then its last path
// component. A piece with no double quote is passed over.
QString uploadFileName(const QString& contentDisposition)
{
    QString name = DEFAULT_UPLOAD_NAME;
    if (!contentDisposition.isNull()) {
        for (const QString& piece : contentDisposition.split(QStringLiteral("; "))) {
            if (!piece.startsWith(QLatin1String("filename=")))
                continue;
            const QStringList quoted = piece.split(QLatin1Char('"'));
            if (quoted.size() >= 2)
                name = quoted.at(1);
        }
    }
    name = name.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return DEFAULT_UPLOAD_NAME;
    return name;
}

HttpResponse uploadForm(const HttpRequest&)
{
    return {.contentType = HTML_TYPE, .body = QByteArray(UPLOAD_FORM)};
}

HttpResponse postUpload(SolverDelegate& solver, const HttpRequest& request)
{
    ClaimGuard claim = claimForUpload(solver);
    if (!claim.held())
        return errorAnswer("Solver busy");
    const std::vector<MultipartPart> parts =
        MultipartParser::split(request.header(QStringLiteral("content-type")), request.body);
    if (parts.size() != 1)
        return errorAnswer("Invalid request");
    const QString path = Paths::temporaryFolder() + DEFAULT_UPLOAD_NAME;
    const QByteArray& body = parts.front().body;
    writeAtomically(path, body);
    startJob(solver, path, body.size());
    claim.handOver();
    return successAnswer();
}

HttpResponse putUpload(SolverDelegate& solver, const HttpRequest& request)
{
    ClaimGuard claim = claimForUpload(solver);
    if (!claim.held())
        return errorAnswer("Solver busy");
    const QString path =
        Paths::temporaryFolder() + uploadFileName(request.header(QStringLiteral("content-disposition")));
    writeAtomically(path, request.body);
    startJob(solver, path, request.body.size());
    claim.handOver();
    return successAnswer();
}

// JSON has no number for infinity or NaN: such a value is left out of "calibration", as if the
// solver did not hold it, so the answer stays valid JSON.
void addNumber(nlohmann::json& object, const char* name, const std::optional<double>& value)
{
    if (value && std::isfinite(*value))
        object[name] = *value;
}

HttpResponse status(const SolverDelegate& solver)
{
    const StatusSnapshot snapshot = solver.statusSnapshot();
    nlohmann::json answer = {{"status", snapshot.status.toStdString()}};
    if (snapshot.status == QLatin1String("done")) {
        nlohmann::json calibration = nlohmann::json::object();
        addNumber(calibration, "ra", snapshot.raCenter);
        addNumber(calibration, "dec", snapshot.decCenter);
        addNumber(calibration, "orientation", snapshot.orientation);
        addNumber(calibration, "pixscale", snapshot.pixelScale);
        answer["calibration"] = calibration;
    } else if (snapshot.status != QLatin1String("ready")) {
        answer["message"] = snapshot.message.toStdString();
    }
    return jsonAnswer(answer);
}

} // namespace

namespace HttpApi {

void addRoutes(HttpServer& server, SolverDelegate& solver)
{
    server.route(QStringLiteral("GET"), QStringLiteral("/"), &uploadForm);
    server.route(QStringLiteral("POST"), QStringLiteral("/api/upload"),
                 [&solver](const HttpRequest& request) { return postUpload(solver, request); });
    server.route(QStringLiteral("PUT"), QStringLiteral("/api/upload"),
                 [&solver](const HttpRequest& request) { return putUpload(solver, request); });
    server.route(QStringLiteral("GET"), QStringLiteral("/api/status"),
                 [&solver](const HttpRequest&) { return status(solver); });
}

} // namespace HttpApi
