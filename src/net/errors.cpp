#include "net/errors.h"

namespace net {
const base::Error& errClosed() {
  static const base::Error e = base::Error::New("use of closed connection");
  return e;
}
}  // namespace net
