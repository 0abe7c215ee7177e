/*
 * Finds the browser program by reading wrapper scripts as text instead of running them. A path set
 * in the environment is used directly, while "chromium" from PATH goes to program_of, which
 * returns a file without "#!" as the answer. For a script it tries exec_target, then
 * layout_target; both hand what they find back to program_of with a smaller depth, so chains of
 * wrappers unwind by recursion. Within a script, words_of splits each line with its quotes kept,
 * and expand then removes them and fills in variables collected from earlier lines.
 */
#include "platform/engine/chromium_executable.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/engine/child_process.hpp"

namespace engine {
namespace {

// Wrappers are small; a file this long that starts with "#!" is read only this far.
constexpr std::streamsize kScriptLimit = 64 * 1024;
// A wrapper may start another wrapper; a loop of them ends here.
constexpr int kWrapperDepth = 4;

std::optional<std::string> script_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[2] = {};
  // A file that cannot be opened or holds fewer than two bytes also gives nothing here, so
  // program_of takes it for a program.
  if (!file.read(head, 2) || head[0] != '#' || head[1] != '!') return std::nullopt;
  std::string text(static_cast<size_t>(kScriptLimit), '\0');
  file.read(text.data(), kScriptLimit);
  // The last read usually stops short of the limit; gcount gives what arrived. The text begins
  // after "#!", so its first line is the interpreter's path.
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

bool name_char(char c) {
  // The cast matters: isalnum is undefined for negative values, which bytes above 127 have where
  // char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// One shell word with its quotes removed and $NAME / ${NAME} replaced from `variables`;
// nothing when it uses a variable the script did not set plainly, or shell syntax beyond that.
std::optional<std::string> expand(std::string_view word,
                                  const std::map<std::string, std::string>& variables) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '\'' && quote == 0) {
      quote = '\'';
    } else if (c == '"') {
      quote = quote == '"' ? 0 : '"';
    } else if (c == '$') {
      const bool braced = i + 1 < word.size() && word[i + 1] == '{';
      size_t start = i + (braced ? 2 : 1);
      size_t end = start;
      while (end < word.size() && name_char(word[end])) ++end;
      // Refuses "$@" and "$(", where no name follows, and "${DIR:-/opt}", where the name does not
      // end at "}".
      if (end == start || (braced && (end >= word.size() || word[end] != '}'))) {
        return std::nullopt;
      }
      const auto found = variables.find(std::string(word.substr(start, end - start)));
      if (found == variables.end()) return std::nullopt;
      out += found->second;
      // The loop's ++i steps past what was read: in "$DIR/x", end is 4, i becomes 3 and the next
      // character is "/".
      i = braced ? end : end - 1;
    } else if (c == '`' || c == '\\' || c == '*' || c == '?') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  if (quote) return std::nullopt;
  return out;
}

// The line's words, split at blanks outside quotes; a comment ends them.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool in_word = false;
  for (const char c : line) {
    if (!quote && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    if (!quote && !in_word && c == '#') break;
    // Only the first command of a line is kept: "exec foo || exit 1" gives "exec" and "foo".
    if (!quote && (c == ';' || c == '&' || c == '|')) break;
    // A quote mark of the other kind inside quotes changes nothing, so "it's" in double quotes
    // stays one word.
    if (c == '\'' || c == '"') quote = quote == c ? 0 : (quote ? quote : c);
    word += c;
    in_word = true;
  }
  if (in_word) words.push_back(word);
  return words;
}

// Declared early because exec_target and program_of call each other.
std::optional<std::string> program_of(const std::string& path, int depth);

// The program named by the first `exec` line that names one.
std::optional<std::string> exec_target(const std::string& script, const std::string& self,
                                       int depth) {
  std::map<std::string, std::string> variables;
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> words = words_of(line);
    if (words.empty()) continue;
    if (words[0] == "export" || words[0] == "readonly") words.erase(words.begin());
    // An assignment counts only when alone on its line; in "A=1 cmd" the shell sets A for that
    // command only.
    if (words.size() == 1) {
      const size_t equals = words[0].find('=');
      if (equals != std::string::npos && equals > 0 &&
          std::all_of(words[0].begin(), words[0].begin() + static_cast<long>(equals), name_char)) {
        if (auto value = expand(std::string_view(words[0]).substr(equals + 1), variables)) {
          variables[words[0].substr(0, equals)] = *value;
        }
        continue;
      }
    }
    if (words[0] != "exec") continue;
    size_t at = 1;
    while (at < words.size() && words[at].starts_with('-')) at += words[at] == "-a" ? 2 : 1;
    if (at >= words.size()) continue;
    const std::optional<std::string> target = expand(words[at], variables);
    if (!target || target->empty() || *target == self) continue;
    const std::optional<std::string> found = find_executable(*target);
    // Compared again after the lookup, since a bare name may resolve to this same script.
    if (!found || *found == self) continue;
    if (auto program = program_of(*found, depth - 1)) return program;
  }
  return std::nullopt;
}

// Debian's layout: /usr/bin/chromium starts /usr/lib/chromium/chromium.
std::optional<std::string> layout_target(const std::string& script, int depth) {
  const size_t slash = script.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string folder = script.substr(0, slash);
  const std::string name = script.substr(slash + 1);
  const size_t bin = folder.rfind('/');
  if (bin == std::string::npos || folder.substr(bin + 1) != "bin") return std::nullopt;
  // For "/usr/bin/chromium", bin is 4, so the prefix is "/usr" and the candidate
  // "/usr/lib/chromium/chromium".
  const std::string candidate = folder.substr(0, bin) + "/lib/" + name + "/" + name;
  const std::optional<std::string> found = find_executable(candidate);
  if (!found) return std::nullopt;
  return program_of(*found, depth - 1);
}

std::optional<std::string> program_of(const std::string& path, int depth) {
  // Starting from 4, up to three scripts may precede the program; a fourth script's target arrives
  // with depth 0 and is refused.
  if (depth <= 0) return std::nullopt;
  const std::optional<std::string> script = script_text(path);
  if (!script) return path;
  if (auto found = exec_target(*script, path, depth)) return found;
  return layout_target(path, depth);
}

}  // namespace

std::expected<std::string, std::string> program_behind(const std::string& path) {
  if (auto program = program_of(path, kWrapperDepth)) return *program;
  return std::unexpected(path + " is a script, and the browser program it starts was not found");
}

std::expected<std::string, std::string> find_chromium(const char* setting) {
  const char* value = std::getenv(setting);
  // An empty variable counts as unset.
  if (value && *value) {
    if (auto found = find_executable(value)) return *found;
    // A bad setting is an error and does not fall back to PATH, so another browser is never
    // started in its place.
    return std::unexpected(std::string(setting) + " is set to \"" + value +
                           "\", which is not a runnable file");
  }
  const std::optional<std::string> wrapper = find_executable("chromium");
  if (!wrapper) {
    return std::unexpected(std::string("no \"chromium\" executable on PATH; install Chromium "
                                       "or set ") +
                           setting + " to the Chromium executable");
  }
  // The wrapper reads options of its own out of the shell's switches (--help, --debug)
  // and adds /etc/chromium.d's flags in every mode; the engine sets what the browser needs.
  auto program = program_behind(*wrapper);
  if (!program) {
    return std::unexpected(program.error() + "; set " + setting + " to the Chromium executable");
  }
  return *program;
}

}  // namespace engine
