#include "HttpApi.h"

#include "ClaimGuard.h"
#include "HttpServer.h"
#include "HttpUploadFile.h"
#include "LogColours.h"
#include "MultipartParser.h"
#include "Paths.h"
#include "SolverDelegate.h"
#include "UploadSpace.h"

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

const QString UPLOAD_CLAIM = QStringLiteral("\nProcessing HTTP request");

HttpResponse refuseBusy(SolverDelegate& solver)
{
    solver.append(QStringLiteral("Solver busy"), RED());
    return errorAnswer("Solver busy");
}

HttpResponse uploadFailed(SolverDelegate& solver, const QString& path, const QString& reason)
{
    solver.append(QStringLiteral("Can't store upload %1 (%2)").arg(path, reason), RED());
    return errorAnswer("Upload failed");
}

// Stores the received upload under `path` and starts its job. An upload that cannot be stored
// starts nothing: a job would solve whatever an earlier upload left under that name.
HttpResponse startJob(SolverDelegate& solver, ClaimGuard& claim, HttpUploadFile& file, const QString& path)
{
    if (!file.commit(path))
        return uploadFailed(solver, path, file.error());
    solver.busy(QStringLiteral("\nFile uploaded to %1 (%2 bytes)").arg(path, QString::number(file.size())));
    solver.solvePath(path);
    claim.handOver();
    return successAnswer();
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

// The raw body of a PUT goes to the upload file as it arrives.
class PutReader : public HttpBodyReader {
public:
    PutReader(SolverDelegate& solver, const QString& path)
        : m_solver(solver), m_path(path), m_file(Paths::temporaryFolder())
    {
    }

    void read(QByteArrayView bytes) override { m_file.write(bytes); }

    HttpResponse finish() override
    {
        ClaimGuard claim(m_solver, UPLOAD_CLAIM);
        if (!claim.held())
            return refuseBusy(m_solver);
        return startJob(m_solver, claim, m_file, m_path);
    }

private:
    SolverDelegate& m_solver;
    QString m_path;
    HttpUploadFile m_file;
};

// A POST body is split as it arrives; the first part's body goes to the upload file. The upload
// is valid when the body holds exactly that one part.
class PostReader : public HttpBodyReader, private MultipartParser::Receiver {
public:
    PostReader(SolverDelegate& solver, const QString& contentType)
        : m_solver(solver), m_file(Paths::temporaryFolder())
    {
        if (const std::optional<QByteArray> boundary = MultipartParser::boundary(contentType))
            m_parser.emplace(*boundary, static_cast<MultipartParser::Receiver&>(*this));
    }

    void read(QByteArrayView bytes) override
    {
        if (m_parser)
            m_parser->feed(bytes);
    }

    HttpResponse finish() override
    {
        const int parts = m_parser ? m_parser->finish() : 0;
        ClaimGuard claim(m_solver, UPLOAD_CLAIM);
        if (!claim.held())
            return refuseBusy(m_solver);
        if (parts != 1)
            return errorAnswer("Invalid request");
        return startJob(m_solver, claim, m_file, Paths::temporaryFolder() + DEFAULT_UPLOAD_NAME);
    }

private:
    void partBegins(const std::map<QString, QString>&) override { ++m_partsBegun; }
    void partBody(QByteArrayView bytes) override
    {
        if (m_partsBegun == 1)
            m_file.write(bytes);
    }
    void partEnds() override {}

    SolverDelegate& m_solver;
    HttpUploadFile m_file;
    std::optional<MultipartParser> m_parser;
    int m_partsBegun = 0;
};

// Holds an upload's disk reservation while its body arrives.
class ReservedReader : public HttpBodyReader {
public:
    ReservedReader(std::unique_ptr<UploadSpace::Reservation> reservation, std::unique_ptr<HttpBodyReader> reader)
        : m_reservation(std::move(reservation)), m_reader(std::move(reader))
    {
    }

    void read(QByteArrayView bytes) override
    {
        m_reader->read(bytes);
        m_reservation->written(bytes.size());
    }

    HttpResponse finish() override { return m_reader->finish(); }

private:
    std::unique_ptr<UploadSpace::Reservation> m_reservation;
    std::unique_ptr<HttpBodyReader> m_reader;
};

// The solver is claimed once the body is complete; when it is busy already, or the disk cannot
// take the announced body, the upload is refused before its body is read.
HttpHeadAnswer startUpload(SolverDelegate& solver, UploadSpace& space, const HttpRequest& head, const QString& path,
                           const std::function<std::unique_ptr<HttpBodyReader>()>& reader)
{
    if (solver.statusSnapshot().status == QLatin1String("busy"))
        return refuseBusy(solver);
    UploadSpace::Outcome reserved = space.reserve(Paths::temporaryFolder(), head.bodyLength);
    if (!reserved.reservation)
        return uploadFailed(solver, path,
                            QStringLiteral("%1 bytes announced, %2 bytes free for uploads")
                                .arg(QString::number(head.bodyLength), QString::number(reserved.available)));
    return std::make_unique<ReservedReader>(std::move(reserved.reservation), reader());
}

HttpResponse uploadForm(const HttpRequest&)
{
    return {.contentType = HTML_TYPE, .body = QByteArray(UPLOAD_FORM)};
}

// JSON has no number for infinity or NaN (the JSON writer would put null in its place): such a
// value makes the status unwritable, and the answer says so instead.
HttpResponse serialisationError(const char* name, double value)
{
    const QByteArray kind = std::isnan(value) ? "NaN" : "infinite";
    return {.contentType = JSON_TYPE,
            .body = "Serialisation error: Invalid number value (" + kind + ") for \"" + name + "\" in JSON write"};
}

HttpResponse status(const SolverDelegate& solver)
{
    const StatusSnapshot snapshot = solver.statusSnapshot();
    nlohmann::json answer = {{"status", snapshot.status.toStdString()}};
    if (snapshot.status == QLatin1String("done")) {
        nlohmann::json calibration = nlohmann::json::object();
        const std::pair<const char*, const std::optional<double>&> values[] = {{"ra", snapshot.raCenter},
                                                                               {"dec", snapshot.decCenter},
                                                                               {"orientation", snapshot.orientation},
                                                                               {"pixscale", snapshot.pixelScale}};
        for (const auto& [name, value] : values) {
            if (!value)
                continue;
            if (!std::isfinite(*value))
                return serialisationError(name, *value);
            calibration[name] = *value;
        }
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
    // Shared by both upload routes, for as long as the server keeps them.
    const auto space = std::make_shared<UploadSpace>();
    server.route(QStringLiteral("GET"), QStringLiteral("/"), &uploadForm);
    server.routeUpload(QStringLiteral("POST"), QStringLiteral("/api/upload"), [&solver, space](const HttpRequest& head) {
        return startUpload(solver, *space, head, Paths::temporaryFolder() + DEFAULT_UPLOAD_NAME, [&] {
            return std::make_unique<PostReader>(solver, head.header(QStringLiteral("content-type")));
        });
    });
    server.routeUpload(QStringLiteral("PUT"), QStringLiteral("/api/upload"), [&solver, space](const HttpRequest& head) {
        const QString path = Paths::temporaryFolder() + uploadFileName(head.header(QStringLiteral("content-disposition")));
        return startUpload(solver, *space, head, path, [&] { return std::make_unique<PutReader>(solver, path); });
    });
    server.route(QStringLiteral("GET"), QStringLiteral("/api/status"),
                 [&solver](const HttpRequest&) { return status(solver); });
}

} // namespace HttpApi
