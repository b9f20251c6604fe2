#include "config/yaml_codec.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <sstream>
#include <type_traits>
#include <vector>

#include "config/ranges.h"

namespace zel::config {
namespace {

std::string YamlKey(std::string_view name, const record::Opts& opts) {
  if (!opts.yaml.empty()) return std::string(opts.yaml);
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

Error DecodeError(const YAML::Node& node, std::string_view type) {
  std::string value = node.IsScalar() ? node.Scalar() : "";
  return Error(fmt::format("yaml: line {}: cannot unmarshal `{}` into {}", node.Mark().line + 1,
                           value, type));
}

Status Decode(const YAML::Node& node, std::string& out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return std::unexpected(DecodeError(node, "string"));
  out = node.Scalar();
  return {};
}

Status Decode(const YAML::Node& node, int64_t& out) {
  if (node.IsNull()) return {};
  // Quoted scalars are text, never numbers.
  if (!node.IsScalar() || node.Tag() != "?") return std::unexpected(DecodeError(node, "int64"));
  const std::string& s = node.Scalar();
  const char* begin = s.data();
  if (!s.empty() && s[0] == '+') ++begin;
  int64_t v = 0;
  auto r = std::from_chars(begin, s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return std::unexpected(DecodeError(node, "int64"));
  out = v;
  return {};
}

Status Decode(const YAML::Node& node, Timestamp& out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return std::unexpected(DecodeError(node, "time.Time"));
  auto t = Timestamp::ParseRFC3339(node.Scalar());
  if (!t) return std::unexpected(DecodeError(node, "time.Time"));
  out = *t;
  return {};
}

// `problems` null: numbers are taken as they are. Otherwise a number outside its range gives
// way to the default and is described there, named by its section path in the file.
template <record::Described T>
Status Decode(const YAML::Node& node, T& out, std::vector<std::string>* problems = nullptr,
              std::string_view section = {}) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return std::unexpected(DecodeError(node, std::string(record::DescOf<T>().name)));
  Status result;
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (!result || f.opts.yaml == "-") return;
    const std::string key = YamlKey(f.name, f.opts);
    YAML::Node item = node[key];
    if (!item.IsDefined()) return;
    const std::string path = section.empty() ? key : fmt::format("{}.{}", section, key);
    if constexpr (record::Described<M>) {
      result = Decode(item, out.*(f.member), problems, path);
    } else {
      result = Decode(item, out.*(f.member));
      // An empty value is a missing one: the field stays zero, as for a missing key.
      if constexpr (std::is_same_v<M, int64_t>) {
        if (!result || !problems || item.IsNull()) return;
        if (auto note = KeepOrDefault(f.Key(), path, out.*(f.member)))
          problems->push_back(fmt::format("строка {}: {}", item.Mark().line + 1, *note));
      }
    }
  });
  return result;
}

bool IsZero(const std::string& v) { return v.empty(); }
bool IsZero(int64_t v) { return v == 0; }
bool IsZero(const Timestamp& v) { return v.IsZero(); }
template <record::Described T>
bool IsZero(const T& v) {
  return record::Codec<T>::Empty(v);
}

void Encode(YAML::Emitter& out, const std::string& v) { out << v; }
void Encode(YAML::Emitter& out, int64_t v) { out << v; }
void Encode(YAML::Emitter& out, const Timestamp& v) { out << v.RFC3339(); }
template <record::Described T>
void Encode(YAML::Emitter& out, const T& v) {
  out << YAML::BeginMap;
  record::ForEachField<T>([&](const auto& f) {
    if (f.opts.yaml == "-") return;
    const auto& value = v.*(f.member);
    if (f.opts.yamlOmitEmpty && IsZero(value)) return;
    out << YAML::Key << YamlKey(f.name, f.opts) << YAML::Value;
    Encode(out, value);
  });
  out << YAML::EndMap;
}

// Walks the documents of a text without building them. yaml-cpp 0.7 never gets past a stray ","
// outside a flow collection: it reports an empty document there again and again, so reading all
// documents would never end while its list of them grew. A document that does not start after
// the one before it ends the walk as a syntax error.
class DocumentWalk : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_ > 0 && mark.pos <= last_.pos) stuck_ = true;
    last_ = mark;
    ++documents_;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  size_t Documents() const { return documents_; }
  bool Stuck() const { return stuck_; }
  const YAML::Mark& Last() const { return last_; }

 private:
  size_t documents_ = 0;
  bool stuck_ = false;
  YAML::Mark last_ = YAML::Mark::null_mark();
};

// Errors: "EOF" when the text holds no document, a syntax error anywhere in any document.
Status CheckDocuments(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentWalk walk;
  while (parser.HandleNextDocument(walk)) {
    if (walk.Stuck())
      return Fail(fmt::format("yaml: line {}: did not find expected node content",
                              walk.Last().line + 1));
  }
  if (walk.Documents() == 0) return Fail("EOF");
  return {};
}

}  // namespace

Result<std::string> EncodeYaml(const AgentConfig& settings) {
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    Encode(out, settings);
    if (!out.good()) return Fail(out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

namespace {

Result<AgentConfig> DecodeSettings(std::string_view text, std::vector<std::string>* problems) {
  try {
    const std::string whole(text);
    if (auto st = CheckDocuments(whole); !st) return std::unexpected(st.error());
    AgentConfig settings;
    std::vector<std::string> found;
    if (auto st = Decode(YAML::Load(whole), settings, problems ? &found : nullptr); !st)
      return std::unexpected(st.error());
    // A file that does not decode is not used at all, so only a decoded one reports its values.
    if (problems) problems->insert(problems->end(), found.begin(), found.end());
    return settings;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<AgentConfig> DecodeYaml(std::string_view text) { return DecodeSettings(text, nullptr); }

Result<AgentConfig> DecodeYaml(std::string_view text, std::vector<std::string>& problems) {
  return DecodeSettings(text, &problems);
}

}  // namespace zel::config
