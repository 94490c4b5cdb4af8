/*
 * These tests check the DNS message code by building and reading real packets. Queries from
 * dns::buildQuery are decoded independently with ldns and inspected. Names from dns::absoluteName
 * are checked against a table of accepted and refused forms. For replies, dns_test::answerTo turns
 * a query's wire bytes into a reply, optionally edited as an ldns packet through a callback, and
 * dns::parseResponse must then yield the expected addresses, TTL, rcode and cacheability, or the
 * expected error.
 */
#include "dns/message.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "dns_servers.h"

namespace {

using dns::Question;
namespace asio = boost::asio;

// answerTo's edit callback receives the packet as void*; this casts it back for the ldns calls.
ldns_pkt* pktOf(void* p) { return static_cast<ldns_pkt*>(p); }

// Parses one record from presentation text; a parse failure is reported with the text, and the
// record is handed to the caller, who pushes it into a packet.
ldns_rr* rr(const std::string& text) {
  ldns_rr* r = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&r, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return r;
}

// Gives each test the query's wire bytes directly, reporting the build error's text if building
// fails.
std::vector<std::uint8_t> query(const Question& q, std::uint16_t id) {
  auto m = dns::buildQuery(q, id);
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

TEST(DNSMessage, QueryAsksRecursivelyForOneQuestionWithEdns) {
  auto wire = query({"a.test.", dns::typeAAAA}, 0x1234);
  ldns_pkt* p = nullptr;
  // Decoding with ldns shows that the bytes form a well-formed packet, independent of the code
  // under test.
  ASSERT_EQ(ldns_wire2pkt(&p, wire.data(), wire.size()), LDNS_STATUS_OK);
  EXPECT_EQ(ldns_pkt_id(p), 0x1234);
  EXPECT_FALSE(ldns_pkt_qr(p));
  EXPECT_TRUE(ldns_pkt_rd(p));
  ASSERT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(p)), 1u);
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(p), 0);
  EXPECT_EQ(ldns_rr_get_type(q), LDNS_RR_TYPE_AAAA);
  // ldns_rdf2str returns a malloc'd string, hence the std::free below.
  char* name = ldns_rdf2str(ldns_rr_owner(q));
  EXPECT_STREQ(name, "a.test.");
  std::free(name);
  // A UDP payload size can only be read from an EDNS OPT record, so this also shows that the query
  // carries one.
  EXPECT_EQ(ldns_pkt_edns_udp_size(p), dns::udpPayloadSize);
  ldns_pkt_free(p);
}

TEST(DNSMessage, HostNames) {
  struct Case {
    std::string host;
    std::string name;  // empty: refused
  };
  // Names are lower-cased and given a trailing dot, and underscores pass. Refused: empty, root
  // alone, an empty label, a space, an escaped dot, and a 64-character label.
  for (const Case& c : std::vector<Case>{{"A.Test", "a.test."},
                                         {"a.test.", "a.test."},
                                         {"under_score-1.test", "under_score-1.test."},
                                         {"", ""},
                                         {".", ""},
                                         {"a..test", ""},
                                         {"a test", ""},
                                         {"a\\.test", ""},
                                         {std::string(64, 'x') + ".test", ""}}) {
    SCOPED_TRACE(c.host);
    auto n = dns::absoluteName(c.host);
    // A refusal maps to "", so one comparison covers both outcomes.
    EXPECT_EQ(n ? *n : "", c.name);
  }
}

TEST(DNSMessage, AnswersMustMatchTheirQuery) {
  const Question q{"a.test.", dns::typeA};
  const auto wire = query(q, 7);
  struct Case {
    const char* name;
    std::function<void(ldns_pkt*)> edit;
    const base::Error* err;  // null: accepted
  };
  // Each case edits the otherwise correct reply to query ID 7; a null error means the reply must
  // still be accepted.
  const std::vector<Case> cases{
      {"the answer", [](ldns_pkt*) {}, nullptr},
      {"name in other letter case",
       [](ldns_pkt* p) {
         // Changes only the letter case of the echoed question, so the name must match regardless
         // of case.
         ldns_rr* asked = ldns_rr_list_rr(ldns_pkt_question(p), 0);
         ldns_rdf* upper = ldns_dname_new_frm_str("A.TEST.");
         ldns_rdf_deep_free(ldns_rr_owner(asked));
         ldns_rr_set_owner(asked, upper);
       },
       nullptr},
      {"another ID", [](ldns_pkt* p) { ldns_pkt_set_id(p, 8); }, &dns::errMismatch()},
      {"another name",
       [](ldns_pkt* p) {
         ldns_rr* asked = ldns_rr_list_rr(ldns_pkt_question(p), 0);
         ldns_rdf_deep_free(ldns_rr_owner(asked));
         ldns_rr_set_owner(asked, ldns_dname_new_frm_str("b.test."));
       },
       &dns::errMismatch()},
      {"another type",
       [](ldns_pkt* p) { ldns_rr_set_type(ldns_rr_list_rr(ldns_pkt_question(p), 0), LDNS_RR_TYPE_AAAA); },
       &dns::errMismatch()},
      {"no question",
       [](ldns_pkt* p) {
         ldns_rr_list_deep_free(ldns_pkt_question(p));
         ldns_pkt_set_question(p, ldns_rr_list_new());
         // The header count is kept in step with the emptied question list, so the reply stays
         // well-formed and fails only as a mismatch.
         ldns_pkt_set_qdcount(p, 0);
       },
       &dns::errMismatch()},
      {"a query, not an answer", [](ldns_pkt* p) { ldns_pkt_set_qr(p, false); }, &dns::errMalformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = dns_test::answerTo(wire, [&](void* p) { c.edit(pktOf(p)); });
    auto r = dns::parseResponse(answer, q, 7);
    if (!c.err) {
      ASSERT_TRUE(r) << r.error().text();
      // The untouched reply from answerTo carries the single address 192.0.2.99.
      EXPECT_EQ(r->addrs, std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.99")});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.err) << r.error().text();
    }
  }
  // Cut short or not DNS at all.
  auto good = dns_test::answerTo(wire);
  // Lengths 0 and 5 cut into the header, 12 leaves a bare header, and size-1 drops the last byte;
  // each must be refused as malformed.
  for (std::size_t n : {std::size_t(0), std::size_t(5), std::size_t(12), good.size() - 1}) {
    auto r = dns::parseResponse(std::span(good).first(n), q, 7);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), dns::errMalformed());
  }
}

TEST(DNSMessage, CnameChainIsFollowedAndOtherRecordsIgnored) {
  const Question q{"www.test.", dns::typeA};
  auto answer = dns_test::answerTo(query(q, 1), [](void* v) {
    ldns_pkt* p = pktOf(v);
    // The default answer is dropped and its count zeroed, so only the records below are present.
    ldns_rr_list_deep_free(ldns_pkt_answer(p));
    ldns_pkt_set_answer(p, ldns_rr_list_new());
    ldns_pkt_set_ancount(p, 0);
    // Out of order on purpose; the unrelated name and the AAAA are no answer.
    for (const char* t :
         {"edge.test. 30 IN A 192.0.2.5", "www.test. 600 IN CNAME cdn.test.", "other.test. 5 IN A 192.0.2.66",
          "cdn.test. 120 IN CNAME edge.test.", "edge.test. 90 IN A 192.0.2.6", "edge.test. 1 IN AAAA 2001:db8::5"}) {
      ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr(t));
    }
  });
  auto r = dns::parseResponse(answer, q, 1);
  ASSERT_TRUE(r) << r.error().text();
  // Only the A records of the final name in the chain www→cdn→edge count, in the order they
  // appear.
  EXPECT_EQ(r->addrs,
            (std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.5"), asio::ip::make_address("192.0.2.6")}));
  // The TTL is the minimum over the records used: 600, 120, 30 and 90 give 30. The AAAA's 1 and
  // other.test's 5 would lower it, so the result shows that they are ignored.
  EXPECT_EQ(r->ttl, 30u);
  EXPECT_TRUE(r->cacheable);
}

TEST(DNSMessage, NegativeAnswersLastAsTheirSoaAllows) {
  const Question q{"nx.test.", dns::typeA};
  struct Case {
    const char* name;
    ldns_pkt_rcode rcode;
    const char* soa;  // in the authority section, or none
    bool cacheable;
    std::uint32_t ttl;
  };
  // The negative TTL is the lower of the SOA's TTL and its minimum field: 3600 and 60 give 60,
  // while 30 and 60 give 30. No SOA, or SERVFAIL, means the answer is not cacheable.
  for (const Case& c : std::vector<Case>{
           {"no such name, SOA minimum lower", LDNS_RCODE_NXDOMAIN, "test. 3600 IN SOA ns.test. a.test. 1 2 3 4 60",
            true, 60},
           {"no such name, SOA TTL lower", LDNS_RCODE_NXDOMAIN, "test. 30 IN SOA ns.test. a.test. 1 2 3 4 60", true,
            30},
           {"no data", LDNS_RCODE_NOERROR, "test. 3600 IN SOA ns.test. a.test. 1 2 3 4 45", true, 45},
           {"no such name without SOA", LDNS_RCODE_NXDOMAIN, nullptr, false, 0},
           {"server failure", LDNS_RCODE_SERVFAIL, "test. 3600 IN SOA ns.test. a.test. 1 2 3 4 60", false, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto answer = dns_test::answerTo(query(q, 9), [&](void* v) {
      ldns_pkt* p = pktOf(v);
      ldns_rr_list_deep_free(ldns_pkt_answer(p));
      ldns_pkt_set_answer(p, ldns_rr_list_new());
      ldns_pkt_set_ancount(p, 0);
      ldns_pkt_set_rcode(p, c.rcode);
      if (c.soa) ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY, rr(c.soa));
    });
    auto r = dns::parseResponse(answer, q, 9);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rcode, c.rcode);
    EXPECT_TRUE(r->addrs.empty());
    EXPECT_EQ(r->cacheable, c.cacheable);
    if (c.cacheable) {
      EXPECT_EQ(r->ttl, c.ttl);
    }
  }
}

// A TTL with its top bit set is no duration at all: such an answer is used
// once and not kept.
TEST(DNSMessage, TTLsWithTheTopBitSetCountAsZero) {
  const Question q{"www.test.", dns::typeA};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::uint32_t>> answer;  // records and their TTLs
    const char* soa;                                            // negative answers: the SOA, its TTL below
    std::uint32_t soaTTL, soaMinimum;
    std::uint32_t ttl;
  };
  const std::vector<Case> cases{
      {"address", {{"www.test. 0 IN A 192.0.2.5", 0x80000000u}}, nullptr, 0, 0, 0},
      {"largest allowed", {{"www.test. 0 IN A 192.0.2.5", 0x7fffffffu}}, nullptr, 0, 0, 0x7fffffffu},
      {"CNAME on the way",
       {{"www.test. 0 IN CNAME edge.test.", 0xffffffffu}, {"edge.test. 0 IN A 192.0.2.6", 300}},
       nullptr,
       0,
       0,
       0},
      {"SOA TTL", {}, "test. 0 IN SOA ns.test. a.test. 1 2 3 4 60", 0x80000001u, 60, 0},
      {"SOA minimum", {}, "test. 0 IN SOA ns.test. a.test. 1 2 3 4 60", 3600, 0xfffffff0u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = dns_test::answerTo(query(q, 3), [&](void* v) {
      ldns_pkt* p = pktOf(v);
      ldns_rr_list_deep_free(ldns_pkt_answer(p));
      ldns_pkt_set_answer(p, ldns_rr_list_new());
      ldns_pkt_set_ancount(p, 0);
      for (const auto& [text, ttl] : c.answer) {
        ldns_rr* r = rr(text);
        ldns_rr_set_ttl(r, ttl);
        ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, r);
      }
      if (c.soa) {
        // With NXDOMAIN, the SOA in the authority section is what sets the negative TTL.
        ldns_pkt_set_rcode(p, LDNS_RCODE_NXDOMAIN);
        ldns_rr* soa = rr(c.soa);
        ldns_rr_set_ttl(soa, c.soaTTL);
        // SOA rdata index 6 is the minimum field; ldns_rr_set_rdf returns the replaced field,
        // which is freed here.
        ldns_rdf_deep_free(ldns_rr_set_rdf(soa, ldns_native2rdf_int32(LDNS_RDF_TYPE_PERIOD, c.soaMinimum), 6));
        ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY, soa);
      }
    });
    auto r = dns::parseResponse(answer, q, 3);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ttl, c.ttl);
  }
}

}  // namespace
