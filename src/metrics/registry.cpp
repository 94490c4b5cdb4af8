/*
 * Renders metric families in the text exposition format and keeps them in a name-keyed registry.
 * Registry::render snapshots the families, and each collector then appends its own text through
 * renderFamily, which uses escape on help text and label values.
 */
#include "metrics/registry.h"

namespace metrics {

namespace {

// Backslash and newline are always escaped; a double quote is escaped only when quote is set, as
// it is for label values.
void escape(std::string& out, const std::string& s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

namespace detail {

// Example: name "req", labelNames {"code"} and one series {{"200"}, "5"} give a TYPE line and then
// req{code="200"} 5. Values are paired with label names by position, so each series needs at least
// labelNames.size() values.
void renderFamily(std::string& out, const std::string& name, const std::string& help, const char* type,
                  const std::vector<std::string>& labelNames,
                  const std::vector<std::pair<std::vector<std::string>, std::string>>& series) {
  if (!help.empty()) {
    out += "# HELP " + name + " ";
    escape(out, help, false);
    out += "\n";
  }
  out += "# TYPE " + name + " " + type + "\n";
  for (const auto& [values, value] : series) {
    out += name;
    if (!labelNames.empty()) {
      out += "{";
      for (std::size_t i = 0; i < labelNames.size(); ++i) {
        if (i) out += ",";
        out += labelNames[i] + "=\"";
        escape(out, values[i], true);
        out += "\"";
      }
      out += "}";
    }
    out += " " + value + "\n";
  }
}

}  // namespace detail

base::Error Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry in place, so for a duplicate name the first registration
  // stays.
  auto [it, fresh] = families_.emplace(c->Name(), c);
  if (!fresh) return base::Error::Format("duplicate metrics collector registration attempted: {}", c->Name());
  return {};
}

std::string Registry::render() const {
  std::vector<std::shared_ptr<Collector>> families;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, c] : families_) families.push_back(c);
  }
  std::string out;
  for (const auto& c : families) c->render(out);
  return out;
}

}  // namespace metrics
