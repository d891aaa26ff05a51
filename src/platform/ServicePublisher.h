#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct ServicePublisherPrivate;

// A DNS-SD advertisement of one service through the system's Avahi daemon.
//
// publish() returns at once; the registration runs on a thread of its own and its outcome
// reaches the delegate later, on the main thread. A name taken by another host is replaced by
// the daemon's alternative name and registered again. Destroying the object withdraws the
// advertisement.
class ServicePublisher {
public:
    // The platform's error description: names with numbers, in order.
    using ErrorMap = std::vector<std::pair<QString, qint64>>;

    struct Delegate {
        std::function<void()> didPublish;
        std::function<void(const ErrorMap&)> didNotPublish;
    };

    // An empty domain stands for the default domains.
    ServicePublisher(const QString& domain, const QString& type, const QString& name, quint16 port);
    ~ServicePublisher();
    ServicePublisher(const ServicePublisher&) = delete;
    ServicePublisher& operator=(const ServicePublisher&) = delete;

    void setDelegate(Delegate delegate);
    void publish();

private:
    std::unique_ptr<ServicePublisherPrivate> d;
};
