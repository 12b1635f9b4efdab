/*
 * Builds the text of a login entry and reads one back; no file is opened here. entry() quotes the
 * program with quoteArgument and then escapes the result with escapeValue. read() peels the two
 * layers off in the opposite order, unescapeValue first and splitExec second, so a change to one
 * side needs its mirror on the other. Apart from the environment variables that configHome looks
 * up, results depend on the arguments alone.
 */
#include "tools/app/Autostart.h"

#include <stdlib.h>


namespace marovek::app {

namespace {

// The escapes of a Desktop Entry string value.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is. An unlisted
    // escape keeps its backslash too, so splitExec still sees it.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c; break;
    }
  }
  return out;
}

std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Spaces are left alone: entry() passes a value that begins and ends with a quote, so the
    // trimming in read() cannot reach them.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Autostart::configHome() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored, and the folder under HOME is used instead.
  if (xdg && *xdg == '/') return xdg;
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

std::string Autostart::path(const std::string& configHome) {
  return configHome + "/autostart/com.marovek.helper.desktop";
}

std::string Autostart::quoteArgument(std::string_view arg) {
  // Every argument is quoted: inside the quotes ", `, $ and \ take a backslash; a % is
  // doubled so it is never read as a field code.
  std::string out = "\"";
  for (char c : arg) {
    // For example a$5% becomes "a\$5%%", and splitExec turns that back into a$5%.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::optional<std::vector<std::string>> Autostart::splitExec(std::string_view value) {
  std::vector<std::string> args;
  std::string cur;
  // `kept`: the argument has text or quotes of its own; one made of field codes alone goes.
  bool in = false, any = false, quoted = false, kept = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (i + 1 == value.size()) return std::nullopt;
        char n = value[++i];
        // Inside quotes a backslash may stand only before the four characters that quoteArgument
        // escapes; anything else makes the whole value bad.
        if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
        cur += n;
      } else if (c == '%') {
        // A lone % inside quotes is kept, so "5%" and "5%%" both give 5%.
        if (i + 1 < value.size() && value[i + 1] == '%') ++i;
        cur += '%';
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in && kept) args.push_back(std::move(cur));
      // A moved-from string has no promised content, and an argument that was not kept may have
      // left text, so it is cleared in both cases.
      cur.clear();
      in = kept = false;
      continue;
    }
    in = any = true;
    if (c == '"') {
      // Opening a quote is enough to keep the argument, so "" yields an empty one.
      quoted = kept = true;
    } else if (c == '%') {
      // %% is a percent sign; other field codes stand for nothing here.
      if (i + 1 < value.size() && value[i + 1] == '%') {
        ++i;
        cur += '%';
        kept = true;
      } else if (i + 1 < value.size()) {
        // Skips the letter of the field code: app %U gives the single argument app.
        ++i;
      }
    } else {
      cur += c;
      kept = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in && kept) args.push_back(std::move(cur));
  // A blank value is bad, while one holding just field codes gives an empty list.
  if (!any) return std::nullopt;
  return args;
}

std::string Autostart::entry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=MAROVEK Helper\n"
         "Exec=" + escapeValue(quoteArgument(program)) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<Autostart::Entry> Autostart::read(std::string_view text) {
  Entry e;
  bool group = false, seen = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches reading off until the next [Desktop Entry].
      group = line == "[Desktop Entry]";
      seen = seen || group;
      continue;
    }
    if (!group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value = unescapeValue(trim(line.substr(eq + 1)));
    // When a key is repeated the last one wins, even if a later Exec is bad and clears a good one.
    if (key == "Hidden") e.hidden = value == "true";
    else if (key == "Exec") e.exec = splitExec(value);
  }
  if (!seen) return std::nullopt;
  return e;
}

}  // namespace marovek::app
