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

// Splits a multipart/form-data body into its parts as it arrives, in chunks of any size, and
// hands each part's body on as it goes. It keeps back only the bytes that may begin a delimiter
// (and the line end before one), plus the headers of the part being read, so its memory does not
// grow with the body.
//
// A part counts only when a delimiter follows its body, so a body that ends with the closing
// delimiter yields exactly the parts before it. A body whose first line is not the delimiter (a
// preamble, a quoted boundary) yields no parts at all.
class MultipartParser {
public:
    // Receives the parts in order. A part that begins and is never ended is dropped.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        virtual void partBegins(const std::map<QString, QString>& headers) = 0;
        virtual void partBody(QByteArrayView bytes) = 0;
        virtual void partEnds() = 0;
    };

    // The boundary of a "content-type" value: the first piece must be exactly
    // "multipart/form-data"; the last "boundary=<text>" piece counts, quotes and all. A boundary
    // longer than RFC 2046 allows (70 characters) gives none.
    static std::optional<QByteArray> boundary(const QString& contentType);

    MultipartParser(const QByteArray& boundary, Receiver& receiver);

    void feed(QByteArrayView chunk);
    // Ends the body. The number of parts, or 0 when the body was refused as a whole (a part's
    // headers over their limit, with a delimiter after them) even if parts were ended before.
    int finish();

    // The whole body at once, the parts kept in memory; no parts without a usable content type.
    static std::vector<MultipartPart> split(const QString& contentType, QByteArrayView body);

private:
    // OversizedHeaders: the headers of a part ran past their limit. Such a part makes the body
    // invalid only if it is one, that is if a delimiter follows; what follows the closing
    // delimiter (an epilogue) is in this state too and is dropped.
    enum class State { FirstLine, PartHeaders, PartBody, RestOfDelimiterLine, OversizedHeaders, Done };

    void process(bool atEnd);
    // Takes the next line from the pending bytes; nothing when no line feed is there yet
    // (or, at the end, when nothing is left).
    std::optional<QByteArray> takeLine(bool atEnd);
    void addHeader(const QString& line);
    void readBody(bool atEnd);
    void skipOversizedHeaders(bool atEnd);
    void refuse();

    Receiver& m_receiver;
    QByteArray m_delimiter;
    State m_state = State::FirstLine;
    QByteArray m_pending;
    // The start of m_pending that holds no line feed.
    qsizetype m_scanned = 0;
    qsizetype m_headerBytes = 0;
    std::map<QString, QString> m_headers;
    int m_parts = 0;
    bool m_refused = false;
};
