/*
 * Prepares the process before any command: it seeds the random source from the clock and sends the
 * logger's output to standard output, with level and format taken from the settings. Then it
 * either prints the licence and stops, or sets the address masks and starts the update check.
 */
#include "cmd/prerun.h"

#include <unistd.h>

#include <chrono>

#include "base/ascii.h"
#include "base/random.h"
#include "cmd/build_info.h"
#include "cmd/ip_masker.h"
#include "cmd/update.h"
#include "logging/logger.h"

namespace cmd {

bool rootPreRun(const Settings& settings) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  processRandomSource().seed(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));

  auto& logger = processLogger();
  logger.setSink([](std::string_view line) { logging::writeAll(STDOUT_FILENO, line); });
  // A level that does not parse falls back to debug.
  logger.setLevel(logging::parseLevel(settings.text("log-level")).value_or(logging::Level::debug));
  const std::string format = base::asciiLower(settings.text("log-format"));
  // The format is compared in lower case; any value other than json selects text.
  if (format == "json") {
    logger.setFormatter(std::make_shared<logging::JSONFormatter>(settings.text("log-timestamp")));
  } else {
    logger.setFormatter(
        std::make_shared<logging::TextFormatter>(logging::textFieldOrder(), settings.text("log-timestamp")));
  }

  if (settings.boolean("license")) {
    std::string_view text = licenseText;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    logging::writeAll(STDOUT_FILENO, std::string(text) + "\n");
    return false;
  }

  processIPMasker().setPrefixes(settings.unsignedInt("log-ipv4-mask"), settings.unsignedInt("log-ipv6-mask"));

  if (!settings.boolean("no-check")) startUpdateCheck();
  return true;
}

}  // namespace cmd
