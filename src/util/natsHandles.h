#pragma once

// Owners of the NATS client's handles, shared by the bus connection and the programs beside the
// job. Each deleter is the client's destroy call; none throws.

#include <nats/nats.h>

#include <memory>

namespace util {

struct NatsOptionsCloser {
  void operator()(natsOptions* o) const noexcept { natsOptions_Destroy(o); }
};
struct NatsConnectionCloser {
  void operator()(natsConnection* c) const noexcept { natsConnection_Destroy(c); }
};
struct NatsSubscriptionCloser {
  void operator()(natsSubscription* s) const noexcept { natsSubscription_Destroy(s); }
};
struct NatsMsgCloser {
  void operator()(natsMsg* m) const noexcept { natsMsg_Destroy(m); }
};

using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsOptionsCloser>;
using NatsConnectionPtr = std::unique_ptr<natsConnection, NatsConnectionCloser>;
using NatsSubscriptionPtr = std::unique_ptr<natsSubscription, NatsSubscriptionCloser>;
using NatsMsgPtr = std::unique_ptr<natsMsg, NatsMsgCloser>;

}  // namespace util
