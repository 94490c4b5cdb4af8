/*
 * Generates shell completion scripts for bash, zsh, fish and PowerShell from a CLI11 command tree.
 * describe copies the root app into a two-level Command tree: the root with its flags, then each
 * sub-command with its own flags plus the root's, apart from version and help. The completion and
 * help sub-commands also get fixed argument words. Each script generator walks that tree and emits
 * its shell's syntax, quoting words and help text with a helper matched to that shell.
 * completionLongHelp fills the root name into a help template, and completionScript picks a
 * generator by shell name.
 */
#include "cmd/completion.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace cmd {

namespace {

// completionLongHelp fills each %[1]s by plain text substitution, so no format library ever reads
// this text.
constexpr std::string_view longHelpTemplate = R"(To load completions:

Bash:

  $ source <(%[1]s completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ %[1]s completion bash > /etc/bash_completion.d/%[1]s
  # macOS:
  $ %[1]s completion bash > /usr/local/etc/bash_completion.d/%[1]s

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ %[1]s completion zsh > "${fpath[1]}/_%[1]s"

  # You will need to start a new shell for this setup to take effect.

fish:

  $ %[1]s completion fish | source

  # To load completions for each session, execute once:
  $ %[1]s completion fish > ~/.config/fish/completions/%[1]s.fish

PowerShell:

  PS> %[1]s completion powershell | Out-String | Invoke-Expression

  # To load completions for every new session, run:
  PS> %[1]s completion powershell > %[1]s.ps1
  # and source this file from your PowerShell profile.
)";

// One non-positional option as the generators need it; either name may be empty, and takesValue
// makes every generator offer file names for the option's value.
struct Flag {
  std::string longName;  // without hyphens; may be empty
  std::string shortName;
  std::string help;
  bool takesValue = false;
};

// describe fills subs only on the root, so every tree it builds is exactly two levels deep;
// validArgs holds the fixed words offered for a positional argument.
struct Command {
  std::string name;
  std::string help;
  std::vector<Flag> flags;
  std::vector<std::string> validArgs;
  std::vector<Command> subs;
};

// Only the first long and the first short name of each option are kept, so further aliases are
// never completed.
std::vector<Flag> flagsOf(const CLI::App& app) {
  std::vector<Flag> out;
  for (const CLI::Option* opt : app.get_options()) {
    // Positional arguments are not flags and are left out.
    if (!opt->nonpositional()) continue;
    Flag f;
    if (!opt->get_lnames().empty()) f.longName = opt->get_lnames().front();
    if (!opt->get_snames().empty()) f.shortName = opt->get_snames().front();
    f.help = opt->get_description();
    // A type size of zero marks a plain switch, so any option with a non-zero size counts as
    // taking a value.
    f.takesValue = opt->get_type_size() != 0;
    out.push_back(std::move(f));
  }
  return out;
}

Command describe(const CLI::App& root) {
  // The root's help stays empty; none of the generators print it.
  Command c{root.get_name(), "", flagsOf(root), {}, {}};
  // The root's flags are persistent: every sub-command takes them too.
  std::vector<Flag> persistent;
  for (const auto& f : c.flags) {
    // All root flags except version and help are appended after each sub-command's own flags, so
    // they complete after any sub-command.
    if (f.longName != "version" && f.longName != "help") persistent.push_back(f);
  }
  for (const CLI::App* sub : root.get_subcommands({})) {
    Command s{sub->get_name(), sub->get_description(), flagsOf(*sub), {}, {}};
    s.flags.insert(s.flags.end(), persistent.begin(), persistent.end());
    // completion offers the shell names, and help offers every sub-command name, help itself
    // included.
    if (s.name == "completion") s.validArgs = completionShells();
    if (s.name == "help") {
      for (const CLI::App* other : root.get_subcommands({})) s.validArgs.push_back(other->get_name());
    }
    c.subs.push_back(std::move(s));
  }
  return c;
}

// Quotes for a single-quoted shell word.
std::string sq(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\'') {
      // A quote closes the single-quoted word, adds an escaped quote and reopens it, so it's
      // becomes it'\''s; the caller writes the outer quotes.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  // Words are joined by single spaces with no trailing one; an empty list gives an empty string.
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> flagWords(const Command& c) {
  std::vector<std::string> out;
  for (const auto& f : c.flags) {
    if (!f.longName.empty()) out.push_back("--" + f.longName);
    if (!f.shortName.empty()) out.push_back("-" + f.shortName);
  }
  return out;
}

// Builds a case pattern of every spelling of the value-taking flags, such as --config|-c; it is
// empty when no flag takes a value, and bashScript then emits no file branch.
std::string valueFlagsPattern(const Command& c) {
  std::vector<std::string> out;
  for (const auto& f : c.flags) {
    if (!f.takesValue) continue;
    if (!f.longName.empty()) out.push_back("--" + f.longName);
    if (!f.shortName.empty()) out.push_back("-" + f.shortName);
  }
  std::string p;
  for (const auto& w : out) p += (p.empty() ? "" : "|") + w;
  return p;
}

// The generated function scans the words before the cursor for the first sub-command name and
// switches on it. With none found, cmd stays empty and falls to the final * branch for the root.
// After a value-taking flag it offers file names, for a word starting with - it offers the
// command's flags, and otherwise it offers the command's fixed words.
std::string bashScript(const Command& root) {
  const std::string fn = "__" + root.name + "_complete";
  std::string s = fmt::format("# bash completion for {0}\n{1}() {{\n", root.name, fn);
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmd=\"\" i\n";
  s += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n        case \"${COMP_WORDS[i]}\" in\n";
  std::vector<std::string> names;
  for (const auto& sub : root.subs) names.push_back(sub.name);
  std::string alt;
  for (const auto& n : names) alt += (alt.empty() ? "" : "|") + n;
  // alt joins every sub-command name into one case pattern, so the first word matching any of them
  // becomes cmd.
  s += fmt::format("            {}) cmd=\"${{COMP_WORDS[i]}}\"; break ;;\n", alt);
  s += "        esac\n    done\n    COMPREPLY=()\n    case \"$cmd\" in\n";
  auto branch = [&](const std::string& label, const Command& c, const std::vector<std::string>& words) {
    s += fmt::format("        {})\n", label);
    std::string pattern = valueFlagsPattern(c);
    if (!pattern.empty()) {
      s += fmt::format("            case \"$prev\" in {}) COMPREPLY=( $(compgen -f -- \"$cur\") ); return 0 ;; esac\n",
                       pattern);
    }
    s += fmt::format(
        "            if [[ \"$cur\" == -* ]]; then\n                COMPREPLY=( $(compgen -W '{}' -- \"$cur\") )\n",
        sq(joinWords(flagWords(c))));
    // With no fixed words the if has no else, so COMPREPLY stays empty and complete -o default
    // falls back to file names.
    if (!words.empty()) {
      s += fmt::format("            else\n                COMPREPLY=( $(compgen -W '{}' -- \"$cur\") )\n",
                       sq(joinWords(words)));
    }
    s += "            fi\n            ;;\n";
  };
  // The sub-command branches come before *, because bash runs the first case pattern that matches.
  for (const auto& sub : root.subs) branch(sub.name, sub, sub.validArgs);
  // The root branch offers the sub-command names as its words.
  branch("*", root, names);
  s += "    esac\n    return 0\n}\n";
  s += fmt::format("complete -o default -F {} {}\n", fn, root.name);
  return s;
}

// Escapes text for the inside of a zsh _arguments spec in single quotes.
std::string zshText(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else if (ch == '[' || ch == ']' || ch == ':') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

// A flag with both names gets an exclusion list and brace expansion, so -c and --config complete
// as one option. For short c, long config taking a value, the line is '(-c
// --config)'{-c,--config}'[help]:value:_files'. A long-only flag that takes a value gets =, so
// --name=value is accepted. Each line ends in a continuation backslash for the surrounding
// _arguments call.
std::string zshFlagSpecs(const Command& c) {
  std::string s;
  for (const auto& f : c.flags) {
    std::string help = zshText(f.help);
    std::string value = f.takesValue ? ":value:_files" : "";
    if (!f.longName.empty() && !f.shortName.empty()) {
      s += fmt::format("        '(-{0} --{1})'{{-{0},--{1}}}'[{2}]{3}' \\\n", f.shortName, f.longName, help, value);
    } else if (!f.longName.empty()) {
      s += fmt::format("        '--{}{}[{}]{}' \\\n", f.longName, f.takesValue ? "=" : "", help, value);
    } else {
      s += fmt::format("        '-{}[{}]{}' \\\n", f.shortName, help, value);
    }
  }
  return s;
}

// The root's _arguments completes the first word as a sub-command from a described list. The *::
// spec then shifts the words, so $line[1] is the sub-command and its own _arguments specs take
// over.
std::string zshScript(const Command& root) {
  std::string s = fmt::format("#compdef {0}\n# zsh completion for {0}\n\n_{0}() {{\n", root.name);
  s += "    local curcontext=\"$curcontext\" state line\n    typeset -A opt_args\n    _arguments -C \\\n";
  s += zshFlagSpecs(root);
  s += "        '1: :->command' \\\n        '*:: :->args'\n    case $state in\n        command)\n";
  s += "            local -a commands\n            commands=(\n";
  for (const auto& sub : root.subs) s += fmt::format("                '{}:{}'\n", sub.name, zshText(sub.help));
  s += fmt::format("            )\n            _describe -t commands '{} command' commands\n            ;;\n",
                   root.name);
  s += "        args)\n            case $line[1] in\n";
  for (const auto& sub : root.subs) {
    s += fmt::format("                {})\n                    _arguments \\\n", sub.name);
    std::string specs = zshFlagSpecs(sub);
    // Reindents each spec line for the nested _arguments by inserting 12 spaces before its 8-space
    // lead. pos then jumps 20 characters, the 12 inserted plus the 8 just matched, so the same
    // line is not matched again.
    for (std::size_t pos = 0; (pos = specs.find("        '", pos)) != std::string::npos; pos += 20) {
      specs.insert(pos, "            ");
    }
    s += specs;
    // A sub-command with fixed words completes its first argument from them; any other sub-command
    // takes any number of file arguments.
    if (!sub.validArgs.empty()) {
      s += fmt::format("                        '1:argument:({})'\n", joinWords(sub.validArgs));
    } else {
      s += "                        '*::argument:_files'\n";
    }
    s += "                    ;;\n";
  }
  s += "            esac\n            ;;\n    esac\n}\n\n";
  // When zsh autoloads the file as function _name the body runs the completion directly; when the
  // file is sourced it registers _name with compdef instead.
  s += fmt::format("if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n    _{0} \"$@\"\nelse\n    compdef _{0} {0}\nfi\n",
                   root.name);
  return s;
}

std::string fishScript(const Command& root) {
  // complete -f turns off file completion for every word; a value-taking flag's -r -F turns it
  // back on just for that flag's value.
  std::string s = fmt::format("# fish completion for {0}\ncomplete -c {0} -f\n", root.name);
  std::vector<std::string> names;
  for (const auto& sub : root.subs) names.push_back(sub.name);
  // Root flags and sub-command names are offered only until some sub-command appears on the line.
  std::string none = fmt::format("not __fish_seen_subcommand_from {}", joinWords(names));
  auto flags = [&](const Command& c, const std::string& cond) {
    for (const auto& f : c.flags) {
      s += fmt::format("complete -c {} -n '{}'", root.name, cond);
      if (!f.longName.empty()) s += " -l " + f.longName;
      if (!f.shortName.empty()) s += " -s " + f.shortName;
      if (f.takesValue) s += " -r -F";
      s += fmt::format(" -d '{}'\n", sq(f.help));
    }
  };
  flags(root, none);
  for (const auto& sub : root.subs) {
    s += fmt::format("complete -c {} -n '{}' -a {} -d '{}'\n", root.name, none, sub.name, sq(sub.help));
  }
  // Once a given sub-command has been seen, its own flags, root flags included, and its fixed
  // words are offered under a condition naming it.
  for (const auto& sub : root.subs) {
    std::string cond = "__fish_seen_subcommand_from " + sub.name;
    flags(sub, cond);
    for (const auto& a : sub.validArgs) s += fmt::format("complete -c {} -n '{}' -a {}\n", root.name, cond, a);
  }
  return s;
}

// Quotes for a PowerShell single-quoted string.
std::string psq(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    out += ch;
    // Inside a PowerShell single-quoted string a quote is doubled, so it's becomes 'it''s'.
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

// The generated block skips the command name and takes the first word that names a sub-command as
// $command, leaving it '' when none does. The switch then picks the matching entry, and the root's
// entry is labelled ''. Each candidate is a pair of text and tooltip, and the pairs are filtered
// by prefix against the word being completed.
std::string powershellScript(const Command& root) {
  std::string s = fmt::format(
      "# powershell completion for {0}\nRegister-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n",
      root.name);
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n";
  s += "    $command = ''\n    foreach ($w in $words) {\n        if (@(";
  std::string list;
  for (const auto& sub : root.subs) list += (list.empty() ? "" : ", ") + psq(sub.name);
  s += list + ") -contains $w) { $command = $w; break }\n    }\n";
  s += "    $candidates = switch ($command) {\n";
  auto entry = [&](const std::string& label, const Command& c,
                   const std::vector<std::pair<std::string, std::string>>& words) {
    s += fmt::format("        {} {{\n", psq(label));
    for (const auto& f : c.flags) {
      // The leading comma keeps each pair as one element, so the candidate list is not flattened
      // into single strings.
      if (!f.longName.empty()) s += fmt::format("            ,@({}, {})\n", psq("--" + f.longName), psq(f.help));
      if (!f.shortName.empty()) s += fmt::format("            ,@({}, {})\n", psq("-" + f.shortName), psq(f.help));
    }
    // Fixed words have no help text, so the word itself serves as its tooltip.
    for (const auto& [w, h] : words) s += fmt::format("            ,@({}, {})\n", psq(w), psq(h.empty() ? w : h));
    s += "        }\n";
  };
  std::vector<std::pair<std::string, std::string>> rootWords;
  for (const auto& sub : root.subs) rootWords.emplace_back(sub.name, sub.help);
  entry("", root, rootWords);
  for (const auto& sub : root.subs) {
    std::vector<std::pair<std::string, std::string>> words;
    for (const auto& a : sub.validArgs) words.emplace_back(a, "");
    entry(sub.name, sub, words);
  }
  s += "    }\n";
  s += "    $candidates | Where-Object { $_[0] -like \"$wordToComplete*\" } | ForEach-Object {\n";
  s += "        [System.Management.Automation.CompletionResult]::new($_[0], $_[0], 'ParameterValue', $_[1])\n";
  s += "    }\n}\n";
  return s;
}

}  // namespace

const std::vector<std::string>& completionShells() {
  // The static vector is built once and the reference stays valid for the whole program.
  static const std::vector<std::string> shells{"bash", "zsh", "fish", "powershell"};
  return shells;
}

std::string completionLongHelp(std::string_view rootName) {
  std::string out;
  std::string_view t = longHelpTemplate;
  constexpr std::string_view placeholder = "%[1]s";
  for (std::size_t at = 0;;) {
    std::size_t p = t.find(placeholder, at);
    // When find fails, p is npos and substr clamps, taking the rest of the template before the
    // loop ends; with name app, the text $ %[1]s completion becomes $ app completion.
    out.append(t.substr(at, p - at));
    if (p == std::string_view::npos) break;
    out.append(rootName);
    at = p + placeholder.size();
  }
  return out;
}

std::string completionScript(const CLI::App& root, std::string_view shell) {
  Command tree = describe(root);
  if (shell == "bash") return bashScript(tree);
  if (shell == "zsh") return zshScript(tree);
  if (shell == "fish") return fishScript(tree);
  // Any shell name other than bash, zsh or fish yields the PowerShell script; this function
  // rejects no name.
  return powershellScript(tree);
}

}  // namespace cmd
