// Presents the access-control engine to the server core.
#pragma once

#include <memory>

#include "acl/engine.h"
#include "core/acl.h"

namespace core {

// Forwards each query to the engine and copies its result field by field into the core's
// MatchResult.
class aclEngineAdapter final : public AclEngine {
 public:
  explicit aclEngineAdapter(std::shared_ptr<const acl::Engine> engine) : engine_(std::move(engine)) {}

  base::Task<MatchResult> ResolveAndMatch(std::string host, std::uint16_t port, bool udp) override {
    auto r = co_await engine_->ResolveAndMatch(std::move(host), port, udp);
    MatchResult out;
    // The action is converted through its underlying byte, so a value outside the four named ones
    // passes through unchanged.
    out.action = static_cast<AclAction>(static_cast<std::uint8_t>(r.action));
    out.arg = std::move(r.arg);
    out.isDomain = r.isDomain;
    out.addr = std::move(r.addr);
    out.err = std::move(r.err);
    co_return out;
  }

 private:
  std::shared_ptr<const acl::Engine> engine_;
};

}  // namespace core
