/*
 * Builds the command-line interface with CLI11 and dispatches to the chosen command. Tree binds
 * every setting from settingDefs() to a string slot and adds the client, server, completion and
 * help subcommands. main() splits empty "--key=" values, parses the arguments and copies the given
 * flags into the process settings. It then runs rootPreRun and the chosen command, or clientRun
 * when no subcommand was named. Parse errors go through commandLineError, which turns an unknown
 * first word into an "unknown command" message.
 */
#include "cmd/app.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "cmd/build_info.h"
#include "cmd/completion.h"
#include "cmd/prerun.h"
#include "cmd/run.h"
#include "cmd/settings.h"

namespace cmd {

namespace {

constexpr std::string_view rootName = "velmoric";

constexpr std::string_view banner =
    "\n"
    "█ █ █▀▀ █   █▀▄▀█ █▀█ █▀█ █ █▀▀\n"
    "▀▄▀ █▀▀ █   █ ▀ █ █ █ █▀▄ █ █\n"
    " ▀  ▀▀▀ ▀▀▀ ▀   ▀ ▀▀▀ ▀ ▀ ▀ ▀▀▀\n"
    "\n";

constexpr std::string_view description =
    "A TCP/UDP relay & SOCKS5/HTTP proxy tool optimized for poor network environments";

constexpr std::string_view authors = "The velmoric developers";

// Compares character ranges directly, so the result does not depend on the locale the way
// std::isalpha does.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A usage line of its own, without the flags placeholder.
class FixedUsage : public CLI::Formatter {
 public:
  // args is printed verbatim after the command name, e.g. "Usage: completion
  // [bash|zsh|fish|powershell]".
  explicit FixedUsage(std::string args) : args_(std::move(args)) {}
  std::string make_usage(const CLI::App*, std::string name) const override {
    return fmt::format("Usage: {} {}\n", name, args_);
  }
  // The usage line already names the arguments.
  std::string make_positionals(const CLI::App*) const override { return {}; }

 private:
  std::string args_;
};

// The parsed command tree and where the flags put their values.
struct Tree {
  // The first argument is CLI11's app description, left empty here because aboutText() is set as
  // the description in the constructor.
  CLI::App root{"", std::string(rootName)};
  CLI::App* client = nullptr;
  CLI::App* server = nullptr;
  CLI::App* completion = nullptr;
  CLI::App* help = nullptr;
  // Pairs each setting definition with its option, in settingDefs() order, so index i matches
  // flagValues[i].
  std::vector<std::pair<const SettingDef*, CLI::Option*>> flags;
  // Raw text of each flag, parsed later by the settings store; options hold references into this
  // vector.
  std::vector<std::string> flagValues;
  // Collects stray positional words after client or server so they do not cause a parse error.
  std::vector<std::string> ignoredArgs;
  std::string shell;
  std::vector<std::string> helpTopic;

  Tree() {
    // Must be sized before any option is added: add_flag and add_option keep references to these
    // elements, and any later resize would leave them dangling.
    flagValues.resize(settingDefs().size());
    root.description(aboutText());
    root.footer(fmt::format("Example:\n  ./{} server --config /etc/velmoric.json", rootName));
    root.set_version_flag("-v,--version", fmt::format("{} version {}", rootName, versionText()),
                          "version for velmoric");
    root.set_help_flag("-h,--help", "help for velmoric");
    // At most one subcommand; with none, main falls through to the client run.
    root.require_subcommand(0, 1);

    for (std::size_t i = 0; i < settingDefs().size(); ++i) {
      const SettingDef& d = settingDefs()[i];
      // A setting with shortName 'c' and key "config" becomes "-c,--config"; one without a short
      // name gets only "--key".
      std::string names = d.shortName ? fmt::format("-{},--{}", d.shortName, d.key) : "--" + d.key;
      std::string help = d.help;
      CLI::Option* opt = nullptr;
      if (d.kind == SettingKind::boolean) {
        opt = root.add_flag(names, flagValues[i], help);
        // Boolean flags are bound to a string, so the validator rejects text that parseBool does
        // not accept, e.g. --flag=maybe.
        opt->check(CLI::Validator(
            [](std::string& v) { return parseBool(v) ? std::string() : "invalid boolean value \"" + v + "\""; }, ""));
      } else {
        opt = root.add_option(names, flagValues[i], help);
        if (d.kind == SettingKind::unsignedInt) {
          opt->check(CLI::Validator(
              [](std::string& v) { return parseUint(v) ? std::string() : "invalid unsigned number \"" + v + "\""; },
              ""));
          opt->type_name("uint");
        } else {
          opt->type_name("string");
        }
        // Only the help text shows this default; the value stays empty unless the flag is given,
        // and fillSettings skips flags that were not given.
        opt->default_str(d.defaultValue);
      }
      flags.emplace_back(&d, opt);
    }

    client = root.add_subcommand("client", "Run as client mode");
    client->footer(fmt::format("Example:\n  ./{} client --config /etc/velmoric/client.json", rootName));
    server = root.add_subcommand("server", "Run as server mode");
    server->footer(fmt::format("Example:\n  ./{} server --config /etc/velmoric/server.json", rootName));
    for (CLI::App* sub : {client, server}) {
      // An empty group hides the catch-all positional from the help output.
      sub->add_option("args", ignoredArgs)->group("");
    }

    completion = root.add_subcommand("completion", "Generate completion script");
    completion->footer(completionLongHelp(rootName));
    completion->formatter(std::make_shared<FixedUsage>("[bash|zsh|fish|powershell]"));
    // Exactly one shell name is required, and it must be one of completionShells().
    completion->add_option("shell", shell)->required()->check(CLI::IsMember(completionShells()));

    help = root.add_subcommand("help", "Help about any command");
    help->footer(fmt::format(
        "Help provides help for any command in the application.\nSimply type {} help [path to command] for full "
        "details.",
        rootName));
    help->add_option("command", helpTopic)->group("");
    help->formatter(std::make_shared<FixedUsage>("[command]"));

    // Built after all options exist so get_type_name() returns the "uint" or "string" set above;
    // client and server help repeats these root flags.
    std::string global = "\nGlobal Flags:\n";
    for (const auto& [def, opt] : flags) {
      std::string names = def->shortName ? fmt::format("-{},--{}", def->shortName, def->key) : "--" + def->key;
      if (def->kind != SettingKind::boolean) names += " " + opt->get_type_name();
      // Pads the flag names to 28 columns, e.g. "  -c,--config string" followed by spaces, then
      // the help text.
      global += fmt::format("  {:<28}{}", names, def->help);
      if (def->kind != SettingKind::boolean) global += fmt::format(" (default \"{}\")", def->defaultValue);
      global += "\n";
    }
    client->footer(client->get_footer() + "\n" + global);
    server->footer(server->get_footer() + "\n" + global);
    for (CLI::App* sub : {client, server, completion, help}) {
      // Lets root flags given after the subcommand name fall through to the root options, e.g.
      // "velmoric server --config x.json".
      sub->fallthrough();
      sub->set_help_flag("-h,--help", "help for " + sub->get_name());
    }
  }

  // Copies the flags given on the command line into the settings store.
  void fillSettings(Settings& settings) const {
    for (std::size_t i = 0; i < flags.size(); ++i) {
      // count() > 0 means the flag appeared on the command line, so settings from other sources
      // are overridden only by flags that were actually given.
      if (flags[i].second->count() > 0) settings.setFlag(flags[i].first->key, flagValues[i]);
    }
  }
};

// The error line the user sees after the framework's own message.
int commandLineError(Tree& tree, const CLI::ParseError& e, const std::vector<std::string>& args) {
  std::string text = e.what();
  // CLI11 raises ExtrasError for a leftover word, which means an unknown command only when no
  // subcommand was matched.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) && !tree.root.got_subcommand(tree.client) &&
      !tree.root.got_subcommand(tree.server) && !tree.root.got_subcommand(tree.completion) &&
      !tree.root.got_subcommand(tree.help)) {
    // A first word that is no command name.
    auto word = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                             [](const std::string& a) { return a.empty() || a[0] != '-'; });
    // The rewrite applies only when the framework's message names exactly that one word, e.g.
    // "velmoric serve" gives: unknown command "serve" for "velmoric".
    if (word != args.end() && e.what() == std::string("The following argument was not expected: ") + *word) {
      text = fmt::format("unknown command \"{}\" for \"{}\"", *word, rootName);
      std::cerr << "Error: " << text << "\nRun '" << rootName << " --help' for usage.\n";
      std::cerr << "Error: " << text << "\n";
      return 1;
    }
  }
  // Lets CLI11 print its own message first; the line after it repeats the text with an "Error: "
  // prefix.
  tree.root.exit(e, std::cerr, std::cerr);
  std::cerr << "Error: " << text << "\n";
  return 1;
}

// The `help` command: help for the command named by its arguments, or for
// the root when they name none.
void printHelp(const Tree& tree) {
  const CLI::App* topic = &tree.root;
  bool known = true;
  // Walks the words down the subcommand tree; "help client" ends at the client app.
  for (const auto& word : tree.helpTopic) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : topic->get_subcommands({})) {
      if (sub->get_name() == word) next = sub;
    }
    if (!next) {
      known = false;
      // One unknown word sends the whole request back to root help, which is printed after the
      // "Unknown help topic" line.
      topic = &tree.root;
      break;
    }
    topic = next;
  }
  std::string usageName(rootName);
  if (!known) {
    std::string words;
    for (const auto& w : tree.helpTopic) words += (words.empty() ? "" : " ") + w;
    std::cout << fmt::format("Unknown help topic [`{}`]\n", words);
  } else if (topic != &tree.root) {
    // Only the last command's name is added, e.g. "velmoric client".
    usageName += " " + topic->get_name();
  }
  std::cout << topic->get_formatter()->make_help(topic, usageName, CLI::AppFormatMode::Normal) << std::flush;
}

}  // namespace

std::vector<std::string> fakeFlags(std::vector<std::string> args) {
  for (auto& a : args) {
    // "-config" becomes "--config"; "-c", "-1x" and "--config" are left unchanged because the
    // check needs a letter in both the second and third positions.
    if (a.size() >= 3 && a[0] == '-' && isAsciiLetter(a[1]) && isAsciiLetter(a[2])) a.insert(a.begin(), '-');
  }
  return args;
}

std::string aboutText() {
  // Tab-separated labels line up the version, build date, commit hash and authors under the banner
  // and description.
  return fmt::format("{}{}\n\nVersion:\t{}\nBuildDate:\t{}\nCommitHash:\t{}\nAuthors:\t{}", banner, description,
                     appVersion, appDate, appCommit, authors);
}

std::string versionText() { return fmt::format("{} {} {}", appVersion, appDate, appCommit); }

// "--key=" gives the setting an empty value. The framework would instead
// take the next argument as the value ("--config= server" read a file named
// "server") or miss one at the end, so such an argument becomes the option
// followed by an empty argument.
std::vector<std::string> splitEmptyValues(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" every remaining word is taken as a plain argument and never split.
    if (a == "--") options = false;
    bool split = false;
    // The word must be longer than "--=" and not the program path (i > 0). key is the text between
    // "--" and "=", e.g. "config" from "--config=".
    if (options && i > 0 && a.size() > 3 && a.starts_with("--") && a.back() == '=') {
      std::string_view key(a.data() + 2, a.size() - 3);
      // Only non-boolean settings are split, so "--verbose=" stays a single word.
      for (const auto& d : settingDefs()) split = split || (d.key == key && d.kind != SettingKind::boolean);
    }
    if (split) {
      // "--config=" becomes "--config" followed by "".
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  return out;
}

int main(std::vector<std::string> args) {
  Tree tree;
  args = splitEmptyValues(args);
  // CLI11's vector overload of parse expects the arguments in reverse order, without the program
  // path.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    tree.root.parse(std::move(reversed));
  } catch (const CLI::Success& e) {
    // Help and version requests arrive as CLI::Success; exit() prints the output and returns
    // status 0.
    return tree.root.exit(e);
  } catch (const CLI::ParseError& e) {
    return commandLineError(tree, e, args);
  }

  Settings& settings = processSettings();
  tree.fillSettings(settings);
  // A false return from the pre-run step ends the program with status 0 before any command runs.
  if (!rootPreRun(settings)) return 0;

  // Server is checked first; completion and help each return right after they print.
  if (tree.root.got_subcommand(tree.server)) serverRun(settings);
  if (tree.root.got_subcommand(tree.completion)) {
    std::cout << completionScript(tree.root, tree.shell) << std::flush;
    return 0;
  }
  if (tree.root.got_subcommand(tree.help)) {
    printHelp(tree);
    return 0;
  }
  clientRun(settings);
}

}  // namespace cmd
