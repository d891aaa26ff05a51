/*
 * Advertises one service through Avahi. publish() creates a threaded poll and a client, and the
 * client's state callback adds the service once the daemon runs. addService fills an entry group
 * under serviceName and commits it; groupChanged then reports success, or renames and tries again
 * on a collision. Reports are posted to the main queue, not run on the poll thread. The destructor
 * stops the poll before freeing the client, so no callback runs while the handles go away.
 */
#include "ServicePublisher.h"
#include "ServicePublisher_p.h"

#include "MainQueue.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace {

// The key under which the Avahi error number (avahi_strerror() gives its text) is reported.
const QString ERROR_CODE_KEY = QStringLiteral("AvahiError");

} // namespace

ServicePublisher::ServicePublisher(const QString& domain, const QString& type, const QString& name, quint16 port)
    : d(std::make_unique<ServicePublisherPrivate>())
{
    d->domain = domain;
    d->type = type;
    d->name = name;
    d->port = port;
    // Kept as UTF-8 bytes because Avahi takes C strings and renameAfterCollision replaces it.
    d->serviceName = name.toUtf8();
}

ServicePublisher::~ServicePublisher()
{
    // Stopping first keeps callbacks off the poll thread while the client is freed; the poll
    // itself is freed last.
    if (d->poll)
        avahi_threaded_poll_stop(d->poll);
    if (d->client)
        avahi_client_free(d->client); // frees the entry group too
    if (d->poll)
        avahi_threaded_poll_free(d->poll);
}

void ServicePublisher::setDelegate(Delegate delegate)
{
    d->delegate = std::move(delegate);
}

void ServicePublisher::publish()
{
    // Once a poll exists, further calls return here, even when the client or the start failed
    // after it.
    if (d->poll)
        return;
    d->poll = avahi_threaded_poll_new();
    if (!d->poll) {
        d->reportFailure(AVAHI_ERR_NO_MEMORY);
        return;
    }
    int error = 0;
    // The client calls back at once, on this thread, when the daemon is there already; the poll
    // thread is not running yet, so nothing races with that.
    d->client = avahi_client_new(avahi_threaded_poll_get(d->poll), AvahiClientFlags(0),
                                 &ServicePublisherPrivate::clientChanged, d.get(), &error);
    if (!d->client) {
        d->reportFailure(error);
        return;
    }
    // Starting the poll gives no Avahi error code, so the generic failure is reported.
    if (avahi_threaded_poll_start(d->poll) < 0)
        d->reportFailure(AVAHI_ERR_FAILURE);
}

void ServicePublisherPrivate::addService(AvahiClient* c)
{
    // The group is made once and kept across resets and renames.
    if (!group)
        group = avahi_entry_group_new(c, &ServicePublisherPrivate::groupChanged, this);
    if (!group) {
        reportFailure(avahi_client_errno(c));
        return;
    }
    // A group that is not empty already holds the service, so a repeated running state does not
    // add it twice.
    if (!avahi_entry_group_is_empty(group))
        return;
    const QByteArray typeBytes = type.toUtf8();
    const QByteArray domainBytes = domain.toUtf8();
    int error = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              serviceName.constData(), typeBytes.constData(),
                                              domain.isEmpty() ? nullptr : domainBytes.constData(), nullptr, port,
                                              nullptr);
    if (error == AVAHI_ERR_COLLISION) {
        renameAfterCollision(c);
        return;
    }
    // The group is committed only after the add succeeded; any negative code is reported.
    if (error >= 0)
        error = avahi_entry_group_commit(group);
    if (error < 0)
        reportFailure(error);
}

void ServicePublisherPrivate::renameAfterCollision(AvahiClient* c)
{
    // Avahi allocates the alternative name; it is copied into serviceName and then freed with
    // avahi_free.
    char* alternative = avahi_alternative_service_name(serviceName.constData());
    serviceName = alternative;
    avahi_free(alternative);
    // Emptying the group lets addService pass its empty check and add the record again under the
    // new name; each further collision renames once more.
    if (group)
        avahi_entry_group_reset(group);
    addService(c);
}

void ServicePublisherPrivate::reportPublished() const
{
    if (delegate.didPublish)
        MainQueue::post(delegate.didPublish);
}

void ServicePublisherPrivate::reportFailure(int avahiError) const
{
    if (delegate.didNotPublish)
        MainQueue::post([report = delegate.didNotPublish, avahiError] {
            report({{ERROR_CODE_KEY, avahiError}});
        });
}

void ServicePublisherPrivate::clientChanged(AvahiClient* c, AvahiClientState state, void* data)
{
    auto* self = static_cast<ServicePublisherPrivate*>(data);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        self->addService(c);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered; our records follow once it runs again.
        if (self->group)
            avahi_entry_group_reset(self->group);
        break;
    case AVAHI_CLIENT_FAILURE:
        // A client failure is only reported; nothing retries it.
        self->reportFailure(avahi_client_errno(c));
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    }
}

void ServicePublisherPrivate::groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data)
{
    auto* self = static_cast<ServicePublisherPrivate*>(data);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->reportPublished();
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        self->renameAfterCollision(avahi_entry_group_get_client(g));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        self->reportFailure(avahi_client_errno(avahi_entry_group_get_client(g)));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}
