/*
 * Runs the configured program for each authentication check, with the client address, the
 * authentication bytes as text and the two rates as decimal arguments. The program's exit status
 * and trimmed output become the verdict.
 */
#include "cmd/auth/cmd_provider.h"

#include <string_view>
#include <vector>

#include "base/program.h"

namespace auth {

using base::Task;

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  // When the output is all whitespace, the message is empty.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Task<Verdict> CmdAuthProvider::auth(const net::Endpoint& addr, std::span<const std::uint8_t> payload,
                                    std::uint64_t send, std::uint64_t recv) const {
  // Argument order: the address text, the raw payload as one argument, then the send and recv
  // rates in decimal.
  std::vector<std::string> args{net::toString(addr), std::string(payload.begin(), payload.end()), std::to_string(send),
                                std::to_string(recv)};
  auto r = co_await base::runProgram(cmd_, std::move(args), timeout_);
  if (!r)
    co_return Verdict{false, std::string(internalErrorMsg),
                      Failure{"Failed to execute auth command", r.error(), std::nullopt}};
  // Any non-zero exit status refuses the client without a Failure record; e.g. status 1 with
  // output "no\n" gives (false, "no").
  co_return Verdict{r->exitStatus == 0, trimSpace(r->output), std::nullopt};
}

}  // namespace auth
