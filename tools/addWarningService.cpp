#include "addWarningService.h"

#include <signal.h>

#include <cstdio>

#include "util/natsHandles.h"

namespace {

void Quiet(natsConnection*, natsSubscription*, natsStatus, void*) {}

bool WriteReadyFile(const std::string& path) {
  // Written aside and renamed, so that a waiting caller never sees it half-written.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("ready\n", f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int ServeAddWarning(const char* program, const std::string& url, natsMsgHandler handler,
                    void* closure, const std::string& ready,
                    const std::function<void()>& on_listening, const std::string& queue) {
  // Block the stop signals before the client starts its threads, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  natsOptions* raw_opts = nullptr;
  if (natsOptions_Create(&raw_opts) != NATS_OK) return 1;
  util::NatsOptionsPtr opts(raw_opts);
  const std::string address = "nats://" + url;
  natsOptions_SetURL(opts.get(), address.c_str());
  natsOptions_SetMaxReconnect(opts.get(), -1);
  natsOptions_SetReconnectWait(opts.get(), 100);
  natsOptions_SetReconnectJitter(opts.get(), 0, 0);
  natsOptions_SetErrorHandler(opts.get(), &Quiet, nullptr);
  // A reply published from the handler goes to the socket within the call, with no wait for
  // the client's flusher thread and no PING round trip: the service answers as fast as the bus
  // carries it.
  natsOptions_SetSendAsap(opts.get(), true);

  natsConnection* raw_conn = nullptr;
  natsStatus st = natsConnection_Connect(&raw_conn, opts.get());
  util::NatsConnectionPtr conn(raw_conn);
  if (st != NATS_OK) {
    std::fprintf(stderr, "%s: connect: %s\n", program, natsStatus_GetText(st));
    return 1;
  }
  natsSubscription* raw_sub = nullptr;
  st = queue.empty()
           ? natsConnection_Subscribe(&raw_sub, conn.get(), "AddWarning", handler, closure)
           : natsConnection_QueueSubscribe(&raw_sub, conn.get(), "AddWarning", queue.c_str(),
                                           handler, closure);
  util::NatsSubscriptionPtr sub(raw_sub);
  if (st == NATS_OK) st = natsConnection_Flush(conn.get());
  if (st != NATS_OK) {
    std::fprintf(stderr, "%s: subscribe: %s\n", program, natsStatus_GetText(st));
    return 1;
  }
  if (on_listening) on_listening();
  if (!ready.empty() && !WriteReadyFile(ready)) {
    std::fprintf(stderr, "%s: ready file %s: cannot be written\n", program, ready.c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&stop, &sig);
  natsConnection_Close(conn.get());
  sub.reset();
  conn.reset();
  return 0;
}
