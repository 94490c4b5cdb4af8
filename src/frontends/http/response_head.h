// A destination's response head as the proxy reads it, before the HTTP
// parser does: Transfer-Encoding alone frames a response that has it.
// Content-Length beside it is not believed (the two would let this proxy
// and the application disagree on where the response ends), and the codings
// of every Transfer-Encoding field count, in order, as one list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Where the head at the front of bytes ends, just past the empty line that
// closes it; none while it is incomplete. from is how much of bytes was
// searched before, so that a head arriving in pieces is searched once.
std::optional<std::size_t> responseHeadEnd(std::string_view bytes, std::size_t from = 0);

struct ResponseHead {
  // The head for the parser: as received, except that with Transfer-Encoding
  // it has no Content-Length and a single Transfer-Encoding field. Empty
  // with badCodings.
  std::string text;
  bool transferEncoded = false;  // a Transfer-Encoding field came
  bool lengthIgnored = false;    // and a Content-Length beside it
  // The transfer codings in the order they were applied; only with
  // transferEncoded, and only when they form a list of codings.
  std::vector<std::string> codings;
  bool badCodings = false;  // a Transfer-Encoding that does not
};

// head runs up to and including the empty line that ends it.
ResponseHead readResponseHead(std::string_view head);

}  // namespace http
