#include "FileHandle.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <unistd.h>

namespace {

const QByteArray& delimiter()
{
    static const QByteArray bytes = QByteArrayLiteral("\n");
    return bytes;
}

// False on end of input or an error.
bool readByte(int fd, char* byte)
{
    for (;;) {
        const ssize_t n = ::read(fd, byte, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

} // namespace

namespace FileHandle {

std::optional<QString> readLine(int fd)
{
    QByteArray buffer;
    char byte = 0;
    bool readAnything = false;
    while (readByte(fd, &byte)) {
        readAnything = true;
        if (byte == '\n')
            break;
        buffer.append(byte);
    }
    if (!readAnything)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(buffer);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void writeLine(int fd, const QString& text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return;
    writeAll(fd, bytes);
    writeAll(fd, delimiter());
    ::fsync(fd);
}

} // namespace FileHandle
