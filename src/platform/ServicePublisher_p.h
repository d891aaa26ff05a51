#pragma once

#include "ServicePublisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

// The Avahi handles of one advertisement. The callbacks run on the threaded poll's thread with
// its lock held; nothing else touches the handles once the poll runs, except the destructor
// after stopping it.
struct ServicePublisherPrivate {
    QString domain;
    QString type;
    QString name;
    quint16 port = 0;
    ServicePublisher::Delegate delegate;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // The name being registered: `name`, or an alternative after a collision.
    QByteArray serviceName;

    void addService(AvahiClient* c);
    void renameAfterCollision(AvahiClient* c);
    void reportPublished() const;
    void reportFailure(int avahiError) const;

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* data);
    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data);
};
