/*
 * Runs aclEngineAdapter over an engine that blocks by default and whose resolver always fails,
 * once for a domain name and once for an IP literal.
 */
#include "core/acl_adapter.h"

#include <gtest/gtest.h>

#include "run.h"

namespace {

TEST(AclAdapter, CarriesTheEnginesFiveValues) {
  auto engine = std::make_shared<acl::Engine>();
  engine->defaultAction = acl::Action::block;
  engine->resolveIPAddr = [](std::string host) -> base::Task<base::Result<net::IPAddr>> {
    co_return base::Error::Format("lookup {}: no such host", host);
  };
  core::aclEngineAdapter adapter(engine);
  // The failed lookup still yields the engine's block action and no address, with the resolver's
  // text as the error.
  auto name = coretest::run(adapter.ResolveAndMatch("nowhere.test", 80, false));
  EXPECT_EQ(name.action, core::AclAction::block);
  EXPECT_TRUE(name.isDomain);
  EXPECT_FALSE(name.addr);
  EXPECT_EQ(name.err.text(), "lookup nowhere.test: no such host");

  // The resolver fails for any host, so an address and no error here mean the literal was parsed
  // without a lookup.
  auto literal = coretest::run(adapter.ResolveAndMatch("192.0.2.1", 53, true));
  EXPECT_FALSE(literal.isDomain);
  ASSERT_TRUE(literal.addr);
  EXPECT_EQ(literal.addr->toString(), "192.0.2.1");
  EXPECT_FALSE(literal.err.failed());
}

}  // namespace
