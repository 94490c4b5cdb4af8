/*
 * Turns address questions into ldns query packets and checks and reads the answers that come back
 * on the wire. absoluteName screens host text before any query is built, and buildQuery encodes a
 * question with a caller-chosen ID. Transports use truncated and answersQuery to judge datagrams,
 * while parseResponse checks the answer's ID and question, follows the CNAME chain and gathers
 * addresses with the lowest TTL seen. The unique_ptr aliases release ldns packets and names on
 * every early return.
 */
#include "dns/message.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/ascii.h"

namespace dns {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

// Deleters so ldns objects are freed on each return path; names get the deep free, which also
// releases their data.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// Letters, digits, hyphens and underscores in dot-separated labels: the
// names hosts have. Anything else (spaces, escapes, empty labels) is refused
// before it reaches the wire.
bool hostNameText(std::string_view s) {
  // Text longer than 254 characters is refused before the trailing dot is cut; a lone "." is empty
  // after the cut and refused too.
  if (s.empty() || s.size() > 254) return false;
  if (s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return false;
  std::size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      // A leading dot or two dots in a row make an empty label.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Labels are capped at 63 characters: a 64-letter label fails on its 64th letter.
    if (!ok || ++label > 63) return false;
  }
  // Rejects text like "a..", which after one dot is cut still ends in an empty label.
  return label > 0;
}

bool sameName(const ldns_rdf* a, const ldns_rdf* b) { return ldns_dname_compare(a, b) == 0; }

// A TTL with its top bit set means zero (RFC 2181, section 8), not a lifetime
// of 68 years and more.
std::uint32_t ttlValue(std::uint32_t wire) { return wire & 0x80000000u ? 0 : wire; }

}  // namespace

Result<std::string> absoluteName(std::string_view host) {
  if (!hostNameText(host)) return Error::New("no such host");
  std::string name = base::asciiLower(host);
  if (name.back() != '.') name.push_back('.');
  return name;
}

Result<std::vector<std::uint8_t>> buildQuery(const Question& q, std::uint16_t id) {
  // A name ldns cannot parse is reported like an unknown host.
  ldns_rdf* name = ldns_dname_new_frm_str(q.name.c_str());
  if (!name) return Error::New("no such host");
  // The packet takes the name.
  Pkt pkt(ldns_pkt_query_new(name, static_cast<ldns_rr_type>(q.type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return Error::New("cannot build DNS query");
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_edns_udp_size(pkt.get(), udpPayloadSize);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) return Error::New("cannot build DNS query");
  // ldns allocated the wire buffer; its bytes are copied out before it is freed.
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

bool truncated(std::span<const std::uint8_t> wire) {
  // The header is read only if the buffer holds a whole one, and QR must be set too, so a query
  // carrying TC does not count.
  return wire.size() >= LDNS_HEADER_SIZE && LDNS_QR_WIRE(wire.data()) && LDNS_TC_WIRE(wire.data());
}

bool answersQuery(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> query) {
  if (wire.size() > maxMessageSize) return false;
  ldns_pkt* rawAnswer = nullptr;
  ldns_pkt* rawQuery = nullptr;
  if (ldns_wire2pkt(&rawAnswer, wire.data(), wire.size()) != LDNS_STATUS_OK) return false;
  Pkt answer(rawAnswer);
  // The query is parsed again so its ID and question can be compared with the answer's.
  if (ldns_wire2pkt(&rawQuery, query.data(), query.size()) != LDNS_STATUS_OK) return false;
  Pkt asked(rawQuery);
  if (!ldns_pkt_qr(answer.get()) || ldns_pkt_id(answer.get()) != ldns_pkt_id(asked.get())) return false;
  const ldns_rr_list* got = ldns_pkt_question(answer.get());
  const ldns_rr_list* want = ldns_pkt_question(asked.get());
  // Exactly one question on each side; none or several never match.
  if (!got || !want || ldns_rr_list_rr_count(got) != 1 || ldns_rr_list_rr_count(want) != 1) return false;
  const ldns_rr* g = ldns_rr_list_rr(got, 0);
  const ldns_rr* w = ldns_rr_list_rr(want, 0);
  // Name, type and class must all agree, so an answer to another query that shares the ID is
  // passed over.
  return sameName(ldns_rr_owner(g), ldns_rr_owner(w)) && ldns_rr_get_type(g) == ldns_rr_get_type(w) &&
         ldns_rr_get_class(g) == ldns_rr_get_class(w);
}

Result<Response> parseResponse(std::span<const std::uint8_t> wire, const Question& q, std::uint16_t id) {
  if (wire.size() > maxMessageSize) return errMalformed();
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK) return errMalformed();
  Pkt pkt(raw);
  if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_get_opcode(pkt.get()) != LDNS_PACKET_QUERY) return errMalformed();
  // Parse failures, non-responses and other opcodes count as malformed, while a wrong ID or
  // question counts as a mismatch.
  if (ldns_pkt_id(pkt.get()) != id) return errMismatch();

  Rdf qname(ldns_dname_new_frm_str(q.name.c_str()));
  if (!qname) return errMismatch();
  const ldns_rr_list* question = ldns_pkt_question(pkt.get());
  if (!question || ldns_rr_list_rr_count(question) != 1) return errMismatch();
  const ldns_rr* asked = ldns_rr_list_rr(question, 0);
  if (!sameName(ldns_rr_owner(asked), qname.get()) || ldns_rr_get_type(asked) != q.type ||
      ldns_rr_get_class(asked) != LDNS_RR_CLASS_IN) {
    return errMismatch();
  }

  Response r;
  r.rcode = ldns_pkt_get_rcode(pkt.get());
  const ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
  const std::size_t count = answer ? ldns_rr_list_rr_count(answer) : 0;

  // The names that stand for the question: its own and the CNAME chain from
  // it, in whatever order the records came.
  std::vector<const ldns_rdf*> names{qname.get()};
  // Starts at the largest value so the first record used sets it; min keeps the lowest TTL of all
  // records used.
  std::uint32_t ttl = UINT32_MAX;
  auto isOurs = [&](const ldns_rdf* owner) {
    return std::any_of(names.begin(), names.end(), [&](const ldns_rdf* n) { return sameName(n, owner); });
  };
  // Rescans until a pass adds nothing, so a chain listed out of order, e.g. b→c before a→b, is
  // whole after the second pass; no new pass starts once 16 names are known.
  for (bool grew = true; grew && names.size() < 16;) {
    grew = false;
    for (std::size_t i = 0; i < count; ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(answer, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(rr) < 1 || !isOurs(ldns_rr_owner(rr))) {
        continue;
      }
      const ldns_rdf* target = ldns_rr_rdf(rr, 0);
      // A target already known adds nothing, so a CNAME loop ends the rescans.
      if (isOurs(target)) continue;
      names.push_back(target);
      ttl = std::min(ttl, ttlValue(ldns_rr_ttl(rr)));
      grew = true;
    }
  }
  // Any type other than A is read as 16-byte addresses.
  const std::size_t addrSize = q.type == typeA ? 4 : 16;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_get_type(rr) != q.type || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || ldns_rr_rd_count(rr) < 1 ||
        !isOurs(ldns_rr_owner(rr))) {
      continue;
    }
    const ldns_rdf* data = ldns_rr_rdf(rr, 0);
    // Data of the wrong length for the type is skipped without failing the whole answer.
    if (ldns_rdf_size(data) != addrSize) continue;
    if (addrSize == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(ldns_rdf_data(data), 4, b.begin());
      r.addrs.emplace_back(asio::ip::address_v4(b));
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(ldns_rdf_data(data), 16, b.begin());
      r.addrs.emplace_back(asio::ip::address_v6(b));
    }
    // An address's TTL lowers the response TTL along with those of the CNAMEs that led to it.
    ttl = std::min(ttl, ttlValue(ldns_rr_ttl(rr)));
  }

  if (!r.addrs.empty()) {
    r.ttl = ttl;
    // Only a NOERROR answer with addresses is cacheable; e.g. a CNAME at 300 and an A at 60 give a
    // TTL of 60.
    r.cacheable = r.rcode == rcodeNoError;
    return r;
  }
  // Other error codes come back uncacheable with TTL 0.
  if (r.rcode != rcodeNoError && r.rcode != rcodeNXDomain) return r;
  // No data or no such name: kept as long as the zone's SOA allows.
  const ldns_rr_list* authority = ldns_pkt_authority(pkt.get());
  const std::size_t acount = authority ? ldns_rr_list_rr_count(authority) : 0;
  for (std::size_t i = 0; i < acount; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(authority, i);
    // The SOA's seventh data field is its minimum, the negative TTL; records with fewer fields are
    // skipped, and only the first usable SOA counts.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA || ldns_rr_rd_count(rr) < 7) continue;
    // The lower of the SOA's own TTL and its minimum is used, e.g. 900 and 3600 give 900; the
    // cache caps it further.
    r.ttl = std::min(ttlValue(ldns_rr_ttl(rr)), ttlValue(ldns_rdf2native_int32(ldns_rr_rdf(rr, 6))));
    r.cacheable = true;
    break;
  }
  // Without a usable SOA, an empty answer stays uncacheable with TTL 0.
  return r;
}

}  // namespace dns
