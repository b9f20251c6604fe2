// The settings as exchange documents: full and lite exports, the template, and the imports.
#include <charconv>
#include <map>
#include <vector>

#include <fmt/ranges.h>

#include "config/atomic_config.h"
#include "config/ranges.h"

namespace zel::config {
namespace {

using SortedMap = std::map<std::string, Json>;

// Shared by both exports. Neither import reads it back: they look only at "settings".
Json Head(const AgentConfig& c) {
  Json source = Json::object();
  source["product"] = c.Info.Product.Name;
  source["name"] = "some_name";
  source["version"] = "some_version";
  Json head = Json::object();
  head["source"] = std::move(source);
  head["meta_version"] = c.Info.Version;
  head["modified"] = c.Info.Modified.RFC3339();
  return head;
}

// Inserting in map order gives sorted keys even if Json keeps insertion order.
Json FromSorted(const SortedMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// {"key": {"value": v}} for every field with a JSON key, the embedded records flattened.
template <class T>
void wrapSettings(const T& rec, SortedMap& out) {
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (f.opts.nojson) return;
    if constexpr (record::Described<M>) {
      if (f.Flattened()) {
        // A flattened record writes into the same map, so its keys share one namespace with the
        // outer ones and a repeated key would overwrite the earlier entry.
        wrapSettings(rec.*(f.member), out);
        return;
      }
    }
    Json wrapped = Json::object();
    wrapped["value"] = ToJson(rec.*(f.member));
    out[std::string(f.Key())] = std::move(wrapped);
  });
}

// Reads back what wrapSettings writes. For the key zela_port, {"value": 8080} is taken, while a
// bare 8080 or an object without "value" is skipped and leaves the field as it was. The first
// value of a wrong type ends the import with an error naming its key.
template <class T>
Status unwrapSettings(const Json& settings, T& rec) {
  Status result;
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (!result || f.opts.nojson) return;
    if constexpr (record::Described<M>) {
      if (f.Flattened()) {
        // The same settings object is passed down, because flattened fields sit beside the outer
        // ones in the document.
        result = unwrapSettings(settings, rec.*(f.member));
        return;
      }
    }
    auto it = settings.find(f.Key());
    if (it == settings.end() || !it->is_object()) return;
    auto value = it->find("value");
    if (value == it->end()) return;
    if (auto st = FromJson(*value, rec.*(f.member)); !st)
      result = Fail(fmt::format("unmarshal в поле {}: {}", f.Key(), st.error().Text()));
  });
  return result;
}

// The value a document gives for a JSON key, or null when it gives none. `wrapped`: the full
// form, {"key":{"value":v}}; else the lite form, {"key":v}.
const Json* GivenValue(const Json& settings, std::string_view key, bool wrapped) {
  auto it = settings.find(key);
  if (it == settings.end()) return nullptr;
  const Json* value = &*it;
  if (wrapped) {
    if (!it->is_object()) return nullptr;
    auto v = it->find("value");
    if (v == it->end()) return nullptr;
    value = &*v;
  }
  // The pointer leads into `settings` and is valid only as long as that document lives unchanged.
  return value->is_null() ? nullptr : value;
}

// Every number the document gives, against its setting's range. The keys it leaves out (or
// gives as null) stay zero as before: only a value actually given can be out of range.
template <class T>
void checkRanges(const Json& settings, const T& rec, bool wrapped, std::vector<std::string>& out) {
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (f.opts.nojson) return;
    if constexpr (record::Described<M>) {
      if (f.Flattened()) checkRanges(settings, rec.*(f.member), wrapped, out);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      // The record alone can't tell an absent number from a given 0. Without this look at the
      // document, leaving out zela_port would fail its range of 1 to 65535.
      if (!GivenValue(settings, f.Key(), wrapped)) return;
      if (auto st = CheckRange(f.Key(), f.Key(), rec.*(f.member)); !st)
        out.push_back(st.error().Text());
    }
  });
}

// An import naming any value out of range is refused whole; the error names each such key.
Status checkImportRanges(const Json& settings, const AgentConfig& imported, bool wrapped) {
  // Nothing can be looked up by key in a value that is no object; whether such a value is
  // acceptable is decided by the decoding done before.
  if (!settings.is_object()) return {};
  std::vector<std::string> out;
  checkRanges(settings, imported, wrapped, out);
  if (out.empty()) return {};
  // With zela_port 70000 and zel_mqtt_port 0, both complaints appear in one error, separated by ";
  // ".
  return Fail(fmt::format("{}", fmt::join(out, "; ")));
}

template <class M>
std::string_view KindName() {
  if constexpr (std::is_integral_v<M>) return "int";
  if constexpr (std::is_floating_point_v<M>) return "float64";
  return "string";
}

// Works from the field descriptions of the type alone, so the template doesn't depend on the
// current values.
template <class T>
void parseStructToTemplate(SortedMap& items) {
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (record::Described<M>) {
      if (f.Flattened()) parseStructToTemplate<M>(items);
      return;
    } else {
      if (f.opts.nojson) return;
      Json item = Json::object();
      if (!f.opts.title.empty()) item["title"] = std::string(f.opts.title);
      if (!f.opts.allowed.empty()) {
        Json values = Json::array();
        std::string_view rest = f.opts.allowed;
        while (true) {
          auto comma = rest.find(',');
          // At the last part `comma` is npos and substr takes all that remains: "a,b" gives "a"
          // and then "b".
          values.push_back(std::string(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        item["type"] = Json{{"base", "enum"}, {"values", std::move(values)}};
      } else {
        item["type"] = std::string(KindName<M>());
        std::string_view def = f.opts.def;
        if constexpr (std::is_integral_v<M>) {
          int64_t n = 0;
          auto r = std::from_chars(def.data(), def.data() + def.size(), n);
          // A default is given as a number only if its whole text is one; text such as "10s"
          // leaves the item without "default".
          if (!def.empty() && r.ec == std::errc() && r.ptr == def.data() + def.size())
            item["default"] = n;
        } else if (!def.empty()) {
          item["default"] = std::string(def);
        }
      }
      items[std::string(f.Key())] = std::move(item);
    }
  });
}

// A setting may hold bytes that are not UTF-8 (an environment value, say); they are exported as
// U+FFFD rather than failing the whole document.
Result<std::string> Dump(const Json& j) {
  try {
    return ToJsonText(j);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<std::string> AtomicConfig::AsByteArray() const {
  // Head and settings come from this one snapshot, so an update during the export can't mix old
  // and new values.
  AgentConfig c = GetSettings();
  SortedMap settings;
  wrapSettings(c, settings);
  Json out = Json::object();
  out["head"] = Head(c);
  if (!settings.empty()) out["settings"] = FromSorted(settings);
  return Dump(out);
}

Result<std::string> AtomicConfig::AsByteArrayLite() const {
  AgentConfig c = GetSettings();
  Json out = Json::object();
  out["head"] = Head(c);
  out["settings"] = ToJson(c);
  return Dump(out);
}

Result<std::string> AtomicConfig::GetScheme() const {
  AgentConfig c = GetSettings();
  SortedMap items;
  parseStructToTemplate<AgentConfig>(items);
  Json info = Json::object();
  info["modified"] = c.Info.Modified.RFC3339();
  info["product"] = Json{{"name", c.Info.Product.Name}};
  info["version"] = c.Info.Version;
  Json out = Json::object();
  out["info"] = std::move(info);
  out["items"] = FromSorted(items);
  return Dump(out);
}

Status AtomicConfig::FromByteArray(std::string_view data) {
  // The first parse only tells whether the text is usable. On failure it is parsed again with
  // exceptions on, to get the parser's message. Valid JSON that is no object, such as [1], passes
  // that second parse and keeps the prepared text.
  Json doc = Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::string why = "cannot unmarshal into map";
    try {
      doc = Json::parse(data);
    } catch (const std::exception& e) {
      why = e.what();
    }
    return Fail(fmt::format("не удалось распарсить json: {}", why));
  }
  // An import starts from a fresh record, not from the current settings, so keys left out are not
  // carried over from them. Until storeImported runs, a refused document has changed nothing.
  AgentConfig imported;
  auto unwrap = [&]() -> Status {
    auto settings = doc.find("settings");
    if (settings == doc.end()) return Fail("поле 'settings' отсутствует в структуре");
    if (!settings->is_object()) return Fail("поле 'settings' должно быть объектом");
    return unwrapSettings(*settings, imported);
  };
  if (auto st = unwrap(); !st)
    return Fail(fmt::format("ошибка в unwrapSettings: {}", st.error().Text()));
  // Must follow the unwrapping, which fills `imported` and has established that "settings" exists
  // and is an object; at() relies on that.
  if (auto st = checkImportRanges(doc.at("settings"), imported, /*wrapped=*/true); !st) return st;
  return storeImported(std::move(imported));
}

Status AtomicConfig::FromByteArrayLite(std::string_view data) {
  AgentConfig imported;
  Json doc;
  try {
    doc = Json::parse(data);
  } catch (const std::exception& e) {
    return Fail(Error::WithCause(fmt::format("не удалось распарсить json: {}", e.what()),
                                 Error(e.what())));
  }
  auto parsed = [&]() -> Status {
    if (!doc.is_object()) return Fail(fmt::format("cannot unmarshal {} into settings document",
                                                  record::JsonTypeName(doc)));
    // Unlike the full form, a document without "settings" is accepted here and goes on with the
    // fresh record.
    if (auto it = doc.find("settings"); it != doc.end()) return FromJson(*it, imported);
    return {};
  }();
  if (!parsed)
    return Fail(Error::Wrap("не удалось распарсить json: ", parsed.error()));
  if (auto it = doc.find("settings"); it != doc.end()) {
    if (auto st = checkImportRanges(*it, imported, /*wrapped=*/false); !st) return st;
  }
  return storeImported(std::move(imported));
}

// The last step of both imports, reached only once decoding and range checks have passed. The
// storage and log file names are taken from the current settings, so a document can't redirect
// them, and the modification time is the moment of the import, whatever the document's head says.
Status AtomicConfig::storeImported(AgentConfig imported) {
  AgentConfig current = GetSettings();
  imported.Storage.FileName = current.Storage.FileName;
  imported.Log.LogFileName = current.Log.LogFileName;
  imported.Info.Modified = Timestamp::Now();
  imported.Info.fillInfo();
  // Save takes no argument, so the new settings must be in the holder before it runs. If it fails,
  // the caller gets the error although the settings have already been handed over.
  UpdateSettings(std::move(imported));
  return Save();
}

}  // namespace zel::config
