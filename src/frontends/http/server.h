// Serving the HTTP proxy handler on a listening address, over plain TCP or
// over TLS with a certificate and key from files.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "frontends/http/proxy.h"

namespace http {

// Each returns only with the listen error (a bad or busy address, an
// unreadable certificate or key) or the first accept error that is not
// temporary: running out of descriptors or memory only pauses accepting.
// Connections already accepted carry on. Each connection is a task of the handler's, so
// its stop() ends them; what is accepted after it is closed at once.
base::Task<base::Error> listenAndServe(std::string listenAddr, std::shared_ptr<ProxyHandler> handler);
base::Task<base::Error> ListenAndServeTLS(std::string listenAddr, std::string certFile, std::string keyFile,
                                          std::shared_ptr<ProxyHandler> handler);

}  // namespace http
