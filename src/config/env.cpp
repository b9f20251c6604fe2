/*
 * Turns environment variables into settings in two steps that share nothing but the process
 * environment. LoadDotEnv parses a ".env" text into pairs and exports them, and OverlayEnvironment
 * then walks the record's fields and reads the variable each one names. LoadDotEnv therefore has
 * to run first for the file's values to be seen. The overlay works on a copy and returns it only
 * when each number parsed, so the caller's settings stay as they were.
 */
#include "config/env.h"

#include "config/ranges.h"
#include "foundation/strings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace zel::config {
namespace {

std::string Unquote(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    // Text after the closing quote is dropped, so a comment may follow a quoted value. Without a
    // closing quote the value is treated as unquoted, its opening quote kept.
    auto end = v.find(q, 1);
    if (end != std::string_view::npos) {
      std::string inner(v.substr(1, end - 1));
      if (q == '"') {
        std::string out;
        for (size_t i = 0; i < inner.size(); ++i) {
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            char n = inner[++i];
            // Only \n and \t have a special meaning; a backslash before another character yields
            // that character.
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
          } else {
            out += inner[i];
          }
        }
        return out;
      }
      return inner;
    }
  }
  // An unquoted value ends at an inline comment.
  if (auto hash = v.find(" #"); hash != std::string_view::npos) v = v.substr(0, hash);
  return std::string(TrimSpace(v));
}

Status ApplyValue(const char* name, const std::string& value, std::string& field) {
  (void)name;
  field = value;
  return {};
}

// from_chars takes no leading '+', hence the skip above it. Requiring the parse to stop at the end
// rejects "12abc", and the field is written only after all checks pass.
Status ApplyValue(const char* name, const std::string& value, int64_t& field) {
  const char* begin = value.data();
  const char* end = value.data() + value.size();
  if (begin != end && *begin == '+') ++begin;
  int64_t v = 0;
  auto r = std::from_chars(begin, end, v);
  if (r.ec != std::errc() || r.ptr != end || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return Fail(fmt::format("env: parse error on field \"{}\" of type \"int64\": \"{}\"", name, value));
  field = v;
  return {};
}

template <class T>
Status Overlay(T& rec, std::vector<std::string>& problems) {
  Status result;
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // ForEachField keeps visiting fields after a failure, so this guard makes the first error
    // final.
    if (!result) return;
    if constexpr (record::Described<M>) {
      result = Overlay(rec.*(f.member), problems);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, int64_t>) {
      if (f.opts.env.empty()) return;
      std::string name(f.opts.env);
      const char* value = std::getenv(name.c_str());
      if (!value || !*value) return;
      result = ApplyValue(name.c_str(), value, rec.*(f.member));
      if constexpr (std::is_same_v<M, int64_t>) {
        if (!result) {
          // One bad number voids the whole overlay; the operator must learn which one and why.
          problems.push_back(fmt::format(
              "Переменная окружения {}: значение \"{}\" не является целым числом от {} до {}; "
              "ни одна из переменных окружения с настройками не применена",
              name, value, std::numeric_limits<int32_t>::min(),
              std::numeric_limits<int32_t>::max()));
          return;
        }
        // A parsed number outside its range is no failure: 70000 for the key zela_port (1 to
        // 65535) becomes the default and leaves a note, and the overlay goes on.
        if (auto note = KeepOrDefault(f.Key(), name, rec.*(f.member)))
          problems.push_back("Переменная окружения " + *note);
      }
    }
  });
  return result;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = TrimSpace(l.substr(7));
    // Splitting at the first '=' keeps later ones in the value: "export A=b=c" gives A and "b=c".
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(l.substr(0, eq));
    if (key.empty()) continue;
    out.emplace_back(std::string(key), Unquote(l.substr(eq + 1)));
  }
  return out;
}

void LoadDotEnv(const std::string& path) {
  std::ifstream f(path);
  if (!f) return;
  std::stringstream buf;
  buf << f.rdbuf();
  // Without overwriting, the first of several lines with the same key wins too.
  for (const auto& [k, v] : ParseDotEnv(buf.str())) ::setenv(k.c_str(), v.c_str(), /*overwrite=*/0);
}

Result<AgentConfig> OverlayEnvironment(const AgentConfig& settings,
                                       std::vector<std::string>* problems) {
  AgentConfig copy = settings;
  // A voided overlay takes none of its values, so the defaults it would have put in are not
  // reported either: only the value that voided it is.
  std::vector<std::string> found;
  if (auto st = Overlay(copy, found); !st) {
    // Nothing is added after the failure, so the last entry is the one that voided the overlay.
    if (problems && !found.empty()) problems->push_back(found.back());
    return std::unexpected(st.error());
  }
  if (problems) problems->insert(problems->end(), found.begin(), found.end());
  copy.Info.fillInfo();
  return copy;
}

}  // namespace zel::config
