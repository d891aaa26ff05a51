#include "HttpApi.h"

#include "ClaimGuard.h"
#include "HttpLimits.h"
#include "HttpServer.h"
#include "HttpUploadFile.h"
#include "LogColours.h"
#include "MultipartParser.h"
#include "Paths.h"
#include "SerialTaskPool.h"
#include "SolverDelegate.h"
#include "UploadSpace.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <optional>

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

// An upload's body on its way to its file, within the upload's disk reservation. Once the body
// is complete it claims the solver, has the file named `path` (on a writer thread, after every
// byte is on disk) and then starts the job; an upload that cannot be stored starts nothing, since
// a job would solve whatever an earlier upload left under that name.
class UploadReader : public HttpBodyReader {
public:
    UploadReader(SolverDelegate& solver, const QString& path, std::unique_ptr<UploadSpace::Reservation> reservation,
                 std::shared_ptr<SerialTaskPool> writers)
        : m_solver(solver), m_path(path), m_reservation(std::move(reservation)),
          m_file(Paths::temporaryFolder(), std::move(writers))
    {
    }

    bool full() const override { return m_file.full(); }
    void setResume(std::function<void()> resume) override { m_file.setWake(std::move(resume)); }

    std::optional<HttpResponse> finish() override
    {
        if (!m_claim) {
            m_claim.emplace(m_solver, UPLOAD_CLAIM);
            if (!m_claim->held())
                return refuseBusy(m_solver);
            if (!valid()) {
                m_claim.reset();
                return errorAnswer("Invalid request");
            }
            m_file.commit(m_path);
        }
        const std::optional<bool> committed = m_file.committed();
        if (!committed)
            return std::nullopt;
        if (!*committed) {
            m_claim.reset();
            return uploadFailed(m_solver, m_path, m_file.error());
        }
        m_solver.busy(QStringLiteral("\nFile uploaded to %1 (%2 bytes)").arg(m_path, QString::number(m_file.size())));
        m_solver.solvePath(m_path);
        m_claim->handOver();
        return successAnswer();
    }

protected:
    // Bytes of the file. Beyond what the reservation can cover, the upload fails.
    void store(QByteArrayView bytes)
    {
        if (!m_file.failed() && !m_reservation->cover(m_file.size() + bytes.size(), m_file.written()))
            m_file.fail(ENOSPC);
        m_file.write(bytes);
    }
    // Whether the whole body makes an upload.
    virtual bool valid() { return true; }

private:
    SolverDelegate& m_solver;
    QString m_path;
    std::unique_ptr<UploadSpace::Reservation> m_reservation;
    HttpUploadFile m_file;
    std::optional<ClaimGuard> m_claim;
};

// The raw body of a PUT is the file.
class PutReader : public UploadReader {
public:
    using UploadReader::UploadReader;

    void read(QByteArrayView bytes) override { store(bytes); }
};

// A POST body is split as it arrives; the first part's body is the file. The upload is valid when
// the body holds exactly that one part.
class PostReader : public UploadReader, private MultipartParser::Receiver {
public:
    PostReader(SolverDelegate& solver, const QString& contentType, std::unique_ptr<UploadSpace::Reservation> reservation,
               std::shared_ptr<SerialTaskPool> writers)
        : UploadReader(solver, Paths::temporaryFolder() + DEFAULT_UPLOAD_NAME, std::move(reservation), std::move(writers))
    {
        if (const std::optional<QByteArray> boundary = MultipartParser::boundary(contentType))
            m_parser.emplace(*boundary, static_cast<MultipartParser::Receiver&>(*this));
    }

    void read(QByteArrayView bytes) override
    {
        if (m_parser)
            m_parser->feed(bytes);
    }

private:
    bool valid() override { return m_parser && m_parser->finish() == 1; }
    void partBegins(const std::map<QString, QString>&) override { ++m_partsBegun; }
    void partBody(QByteArrayView bytes) override
    {
        if (m_partsBegun == 1)
            store(bytes);
    }
    void partEnds() override {}

    std::optional<MultipartParser> m_parser;
    int m_partsBegun = 0;
};

using ReaderFactory =
    std::function<std::unique_ptr<HttpBodyReader>(std::unique_ptr<UploadSpace::Reservation>)>;

// The solver is claimed once the body is complete; when it is busy already, or the disk cannot
// take the announced body, the upload is refused before its body is read.
HttpHeadAnswer startUpload(SolverDelegate& solver, UploadSpace& space, const HttpRequest& head, const QString& path,
                           const ReaderFactory& reader)
{
    if (solver.statusSnapshot().status == QLatin1String("busy"))
        return refuseBusy(solver);
    UploadSpace::Outcome reserved = space.reserve(Paths::temporaryFolder(), head.bodyLength);
    if (!reserved.reservation)
        return uploadFailed(solver, path,
                            QStringLiteral("%1 bytes announced, %2 bytes free for uploads")
                                .arg(QString::number(head.bodyLength), QString::number(reserved.available)));
    return reader(std::move(reserved.reservation));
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
    const auto writers = std::make_shared<SerialTaskPool>(HttpLimits::UPLOAD_WRITERS);
    server.route(QStringLiteral("GET"), QStringLiteral("/"), &uploadForm);
    server.routeUpload(
        QStringLiteral("POST"), QStringLiteral("/api/upload"), [&solver, space, writers](const HttpRequest& head) {
            return startUpload(solver, *space, head, Paths::temporaryFolder() + DEFAULT_UPLOAD_NAME,
                               [&](std::unique_ptr<UploadSpace::Reservation> reservation) {
                                   return std::make_unique<PostReader>(solver, head.header(QStringLiteral("content-type")),
                                                                       std::move(reservation), writers);
                               });
        });
    server.routeUpload(
        QStringLiteral("PUT"), QStringLiteral("/api/upload"), [&solver, space, writers](const HttpRequest& head) {
            const QString path =
                Paths::temporaryFolder() + uploadFileName(head.header(QStringLiteral("content-disposition")));
            return startUpload(solver, *space, head, path, [&](std::unique_ptr<UploadSpace::Reservation> reservation) {
                return std::make_unique<PutReader>(solver, path, std::move(reservation), writers);
            });
        });
    server.route(QStringLiteral("GET"), QStringLiteral("/api/status"),
                 [&solver](const HttpRequest&) { return status(solver); });
}

} // namespace HttpApi
