#include "HttpUploadFile.h"

#include "FileSystem.h"
#include "HttpLimits.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The error of an upload that has no folder to go to.
constexpr int NO_FOLDER = -1;
constexpr int UNIQUE_NAME_TRIES = 100;

enum class CommitState { None, Pending, Done, Failed };

QByteArray randomSideName(const QByteArray& folder)
{
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = folder + ".upload-";
    for (int i = 0; i < 6; ++i)
        name += LETTERS[QRandomGenerator::global()->bounded(int(sizeof LETTERS - 1))];
    return name;
}

} // namespace

// What the caller and the writer threads share. The descriptor and the side name belong to the
// writer tasks, which run one at a time; the rest is atomic.
struct HttpUploadFile::Shared {
    QByteArray folder;
    int fd = -1;
    // The side name of a file filled under a name; empty for an unnamed one or once committed.
    QByteArray sidePath;
    std::atomic<qint64> queued{0};
    std::atomic<qint64> written{0};
    // The first error number, 0 while none.
    std::atomic<int> error{0};
    std::atomic<CommitState> commit{CommitState::None};
    std::function<void()> wake;
    // Chunk buffers written and handed back, for the next bytes: once the queue has been full, no
    // write allocates, so the caller never waits for memory the kernel must first reclaim.
    std::mutex sparesLock;
    std::vector<QByteArray> spares;

    ~Shared() { closeAndRemove(); }

    void fail(int number)
    {
        int none = 0;
        error.compare_exchange_strong(none, number);
    }

    void open()
    {
        // Unnamed until commit; file systems without O_TMPFILE say EOPNOTSUPP (or, on kernels
        // older than 3.11, EISDIR).
        fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
            if (fd < 0)
                fail(errno);
            return;
        }
        sidePath = folder + ".upload-XXXXXX";
        fd = ::mkostemp(sidePath.data(), O_CLOEXEC);
        if (fd < 0) {
            fail(errno);
            sidePath.clear();
        }
    }

    QByteArray spare()
    {
        std::lock_guard lock(sparesLock);
        if (spares.empty())
            return {};
        QByteArray buffer = std::move(spares.back());
        spares.pop_back();
        return buffer;
    }

    void recycle(QByteArray&& chunk)
    {
        std::lock_guard lock(sparesLock);
        spares.push_back(std::move(chunk));
    }

    void writeChunk(const QByteArray& chunk)
    {
        QByteArrayView rest(chunk);
        while (error == 0 && !rest.isEmpty()) {
            const ssize_t n = ::write(fd, rest.data(), static_cast<size_t>(rest.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(n < 0 ? errno : ENOSPC);
                break;
            }
            rest = rest.sliced(n);
            written += n;
        }
        // Woken at half the limit rather than at each chunk, the caller takes several chunks a turn.
        const qint64 before = queued.fetch_sub(chunk.size());
        const qint64 after = before - chunk.size();
        if (before >= HttpLimits::UPLOAD_QUEUE_MAX / 2 && after < HttpLimits::UPLOAD_QUEUE_MAX / 2)
            wake();
    }

    // Links the unnamed file under `path`. A name that is taken is replaced in one step: the file
    // is linked under a fresh side name first, then renamed over it.
    bool link(const QByteArray& path)
    {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
        for (int attempt = 0; attempt < UNIQUE_NAME_TRIES; ++attempt) {
            const QByteArray side = randomSideName(folder);
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, side.constData(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST)
                    continue;
                return false;
            }
            if (std::rename(side.constData(), path.constData()) == 0)
                return true;
            const int renameError = errno;
            ::unlink(side.constData());
            errno = renameError;
            return false;
        }
        return false;
    }

    void commitTo(const QByteArray& path)
    {
        bool done = false;
        if (error == 0) {
            done = sidePath.isEmpty() ? link(path) : std::rename(sidePath.constData(), path.constData()) == 0;
            if (done)
                sidePath.clear();
            else
                fail(errno);
        }
        closeAndRemove();
        commit = done ? CommitState::Done : CommitState::Failed;
        wake();
    }

    void closeAndRemove()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (!sidePath.isEmpty())
            ::unlink(sidePath.constData());
        sidePath.clear();
    }
};

HttpUploadFile::HttpUploadFile(const QString& folder, std::shared_ptr<SerialTaskPool> writers)
    : m_writers(std::move(writers)), m_strand(m_writers->strand()), m_shared(std::make_shared<Shared>())
{
    m_shared->wake = [] {};
    if (folder.isEmpty()) {
        m_shared->fail(NO_FOLDER);
        return;
    }
    m_shared->folder = QFile::encodeName(folder);
    if (!m_strand->post([shared = m_shared] { shared->open(); }))
        m_shared->fail(EAGAIN);
}

HttpUploadFile::~HttpUploadFile()
{
    // The file is closed, and a side name removed, after the writes queued before.
    m_strand->post([shared = std::move(m_shared)] {});
}

void HttpUploadFile::setWake(std::function<void()> wake)
{
    m_shared->wake = std::move(wake);
}

void HttpUploadFile::write(QByteArrayView bytes)
{
    m_size += bytes.size();
    if (failed() || bytes.isEmpty())
        return;
    m_shared->queued += bytes.size();
    QByteArray chunk = m_shared->spare();
    chunk.reserve(std::max<qsizetype>(bytes.size(), HttpLimits::READ_CHUNK));
    chunk.resize(bytes.size());
    std::memcpy(chunk.data(), bytes.data(), static_cast<size_t>(bytes.size()));
    if (!m_strand->post([shared = m_shared, chunk = std::move(chunk)]() mutable {
            shared->writeChunk(chunk);
            shared->recycle(std::move(chunk));
        })) {
        m_shared->queued -= bytes.size();
        m_shared->fail(EAGAIN);
    }
}

bool HttpUploadFile::full() const
{
    return m_shared->queued >= HttpLimits::UPLOAD_QUEUE_MAX;
}

qint64 HttpUploadFile::written() const
{
    return m_shared->written;
}

void HttpUploadFile::fail(int error)
{
    m_shared->fail(error);
}

bool HttpUploadFile::failed() const
{
    return m_shared->error != 0;
}

void HttpUploadFile::commit(const QString& path)
{
    m_shared->commit = CommitState::Pending;
    if (!m_strand->post([shared = m_shared, path = QFile::encodeName(path)] { shared->commitTo(path); })) {
        m_shared->fail(EAGAIN);
        m_shared->commit = CommitState::Failed;
    }
}

std::optional<bool> HttpUploadFile::committed() const
{
    switch (m_shared->commit.load()) {
    case CommitState::Done:
        return true;
    case CommitState::Failed:
        return false;
    case CommitState::None:
    case CommitState::Pending:
        break;
    }
    return std::nullopt;
}

QString HttpUploadFile::error() const
{
    const int number = m_shared->error;
    if (number == 0)
        return {};
    return number == NO_FOLDER ? QStringLiteral("no private temporary folder") : FileSystem::reasonFor(number);
}
