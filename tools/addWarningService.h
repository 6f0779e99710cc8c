#pragma once

// The part that the programs answering "AddWarning" share: connect, subscribe, announce
// readiness, serve until told to stop.

#include <nats/nats.h>

#include <functional>
#include <string>

// Serves requests on "AddWarning" at nats:// + `url` through `handler` (called on the client's
// thread with `closure`) until SIGTERM or SIGINT. Reconnects to the server without limit and
// keeps the client's asynchronous errors quiet. Once the server knows the subscription, calls
// `on_listening` (when set) and writes the file `ready` (when not empty), so that a caller can
// wait for it. Returns the process's exit status; failures are reported on standard error,
// prefixed with `program`. With a `queue` group, each request goes to one member of the group.
int ServeAddWarning(const char* program, const std::string& url, natsMsgHandler handler,
                    void* closure, const std::string& ready,
                    const std::function<void()>& on_listening = {}, const std::string& queue = "");
