#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <map>
#include <optional>
#include <vector>

struct MultipartPart {
    // Lower-case names, values trimmed of blanks.
    std::map<QString, QString> headers;
    QByteArray body;
};

// Splits a multipart/form-data body into its parts. The body may arrive in chunks of any size;
// the parts are the same however it is cut.
//
// A part counts only when a delimiter follows its body, so a body that ends with the closing
// delimiter yields exactly the parts before it. A body whose first line is not the delimiter (a
// preamble, a quoted boundary) yields no parts at all.
class MultipartParser {
public:
    // The boundary of a "content-type" value: the first piece must be exactly
    // "multipart/form-data"; the last "boundary=<text>" piece counts, quotes and all.
    static std::optional<QByteArray> boundary(const QString& contentType);

    explicit MultipartParser(const QByteArray& boundary);

    void feed(QByteArrayView chunk);
    // Ends the body and gives the parts.
    std::vector<MultipartPart> finish();

    // The whole body at once; no parts without a usable content type.
    static std::vector<MultipartPart> split(const QString& contentType, const QByteArray& body);

private:
    enum class State { FirstLine, PartHeaders, PartBody, RestOfDelimiterLine, Done };

    void process(bool atEnd);
    // Takes the next line from the pending bytes; nothing when no line feed is there yet
    // (or, at the end, when nothing is left).
    std::optional<QByteArray> takeLine(bool atEnd);
    void addHeader(const QString& line);
    void stop(bool keepParts);

    QByteArray m_delimiter;
    State m_state = State::FirstLine;
    QByteArray m_pending;
    qsizetype m_headerBytes = 0;
    MultipartPart m_current;
    std::vector<MultipartPart> m_parts;
};
