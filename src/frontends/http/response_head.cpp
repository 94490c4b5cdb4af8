/*
 * Finds where a destination's response head ends and rewrites that head for the HTTP parser.
 * responseHeadEnd searches growing input once; readResponseHead splits the fields with splitFields
 * and joins every Transfer-Encoding value into one list. If no Transfer-Encoding came, the head
 * passes through unchanged. Otherwise parseCodings checks that list, and the head is rebuilt: the
 * status line, then the fields in their order without Content-Length, with one merged
 * Transfer-Encoding at the first one's place.
 */
#include "frontends/http/response_head.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace http {

namespace {

using boost::beast::iequals;

constexpr std::string_view lineEnd = "\r\n";

bool isTokenChar(char c) {
  constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         marks.find(c) != std::string_view::npos;
}

std::string_view trimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One field with the lines that continue it (obs-fold).
struct FieldLines {
  std::string_view name;
  std::string_view lines;  // as received, line ends included
  std::string value;       // unfolded, without surrounding whitespace
};

// The fields after the status line; a line that is no field is kept with
// an empty name, for the parser to refuse.
std::vector<FieldLines> splitFields(std::string_view head, std::size_t& statusLineEnd) {
  std::vector<FieldLines> fields;
  std::size_t pos = head.find(lineEnd);
  // With no CRLF at all, the whole head is the status line and there are no fields.
  statusLineEnd = pos == std::string_view::npos ? head.size() : pos + lineEnd.size();
  for (pos = statusLineEnd; pos < head.size();) {
    std::size_t end = head.find(lineEnd, pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const std::size_t next = std::min(head.size(), end + lineEnd.size());
    // The empty line ends the fields; splitFields ignores anything after it.
    if (line.empty()) break;
    const bool continuation = line.front() == ' ' || line.front() == '\t';
    if (continuation && !fields.empty()) {
      auto& f = fields.back();
      // Widens the view over the folded line, relying on the field's lines lying back to back in
      // head.
      f.lines = std::string_view(f.lines.data(), head.data() + next - f.lines.data());
      const auto more = trimWhitespace(line);
      if (!more.empty()) {
        // Folded pieces join with one space, e.g. "gzip,\r\n chunked" becomes "gzip, chunked".
        if (!f.value.empty()) f.value += ' ';
        f.value += more;
      }
    } else {
      FieldLines f;
      const std::size_t colon = line.find(':');
      // A line without a colon, or a fold with no field before it, gets an empty name.
      if (!continuation && colon != std::string_view::npos) {
        f.name = line.substr(0, colon);
        f.value = std::string(trimWhitespace(line.substr(colon + 1)));
      }
      f.lines = head.substr(pos, next - pos);
      fields.push_back(std::move(f));
    }
    pos = next;
  }
  return fields;
}

// A list of codings: tokens between commas, empty elements allowed, at
// least one token.
std::optional<std::vector<std::string>> parseCodings(std::string_view list) {
  std::vector<std::string> codings;
  for (;;) {
    const std::size_t comma = list.find(',');
    // With no comma, substr takes the rest, so "gzip, ,chunked" yields gzip and chunked, while " ,
    // " yields none and fails.
    const auto element = trimWhitespace(list.substr(0, comma));
    if (!element.empty()) {
      for (char c : element) {
        if (!isTokenChar(c)) return std::nullopt;
      }
      codings.emplace_back(element);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (codings.empty()) return std::nullopt;
  return codings;
}

}  // namespace

std::optional<std::size_t> responseHeadEnd(std::string_view bytes, std::size_t from) {
  constexpr std::string_view blankLine = "\r\n\r\n";
  // Steps back three bytes so that a blank line split across the last search end is still found:
  // from=10 starts at 7.
  const std::size_t start = from < blankLine.size() ? 0 : from - (blankLine.size() - 1);
  const std::size_t at = bytes.find(blankLine, start);
  if (at == std::string_view::npos) return std::nullopt;
  return at + blankLine.size();
}

ResponseHead readResponseHead(std::string_view head) {
  ResponseHead out;
  std::size_t statusLineEnd = 0;
  const auto fields = splitFields(head, statusLineEnd);
  std::string codings;
  bool length = false;
  for (const auto& f : fields) {
    if (iequals(f.name, "transfer-encoding")) {
      // Fields "gzip" and "chunked" become "gzip, chunked", in arrival order.
      if (out.transferEncoded) codings += ", ";
      codings += f.value;
      out.transferEncoded = true;
    } else if (iequals(f.name, "content-length")) {
      length = true;
    }
  }
  if (!out.transferEncoded) {
    out.text = std::string(head);
    return out;
  }
  out.lengthIgnored = length;
  auto list = parseCodings(codings);
  if (!list) {
    out.badCodings = true;
    return out;
  }
  out.codings = std::move(*list);
  out.text = std::string(head.substr(0, statusLineEnd));
  bool merged = false;
  for (const auto& f : fields) {
    if (iequals(f.name, "content-length")) continue;
    if (iequals(f.name, "transfer-encoding")) {
      // Only the first Transfer-Encoding field's place gets the merged field; later ones are
      // dropped.
      if (merged) continue;
      merged = true;
      // The list as read here, so that the parser frames the body by the
      // same codings.
      out.text += "Transfer-Encoding: ";
      for (std::size_t i = 0; i < out.codings.size(); ++i) out.text += (i == 0 ? "" : ", ") + out.codings[i];
      out.text += lineEnd;
      continue;
    }
    out.text += f.lines;
  }
  // splitFields stops at the closing empty line and keeps it in no field, so it is added back
  // here.
  out.text += lineEnd;
  return out;
}

}  // namespace http
