/*
 * Turns C++ values into ordered JSON and two text forms, and JSON back into values, by choosing a
 * Codec from the value's type at compile time. The free functions at the end start with the Codec
 * of the outer type; the one for described records walks the declared fields and hands each member
 * to the Codec of its own type, so nested records, lists, maps and pointers recurse the same way.
 * Decoding passes a `where` label down for error messages and stops at the first failure, which
 * comes back as a Status. No state is shared between calls: results go into objects the caller
 * passes by reference.
 */
#pragma once

// One description per record: a record declares its fields once (name, member, JSON key and
// options) and that description drives its JSON form, its "%+v" text ({Field:value ...}) and its
// masked text (Type{Field: value, ...} with sensitive fields hidden).
//
//   struct Param { std::string Key; Json Value; };
//   constexpr auto Describe(std::type_identity<Param>) {
//     return record::Record<Param>("Param", record::F("Key", &Param::Key, {.json = "key"}),
//                                  record::F("Value", &Param::Value, {.json = "value"}));
//   }

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/base64.h"
#include "foundation/duration.h"
#include "foundation/error.h"

namespace zel {

// JSON with keys kept in the order they were inserted (declared order for records).
using Json = nlohmann::ordered_json;

// A JSON document carried as its text and copied through unchanged; empty means absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

namespace record {

// The views are not copies, so they must point at text that outlives the description, such as
// string literals.
struct Opts {
  std::string_view json{};  // JSON key; empty means the field name
  // Has no effect on a flattened field, which is handled before this option is looked at.
  bool omitempty = false;   // left out of JSON when empty/zero/false
  // Skipped when writing and when reading, but the field still appears in both text forms and
  // still counts in Empty.
  bool nojson = false;      // never part of the JSON form
  bool embedded = false;    // embedded record: its keys join the parent object unless `json` is set
  // Text fields only: a decoded value it refuses fails the whole decode.
  Status (*check)(std::string_view) = nullptr;
  // Settings annotations (the configuration record only).
  std::string_view yaml{};  // YAML key; "-" never in the file; empty: lower-case field name
  bool yamlOmitEmpty = false;
  std::string_view title{};
  std::string_view def{};      // default annotation shown in the template
  std::string_view allowed{};  // comma-separated allowed values
  std::string_view env{};      // environment variable that overrides the field
};

// One field of a description. The member's type stays part of the field's type, as the alias
// Member, so that generic visitors can pick the matching Codec at compile time.
template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  Opts opts;
  constexpr std::string_view Key() const { return opts.json.empty() ? name : opts.json; }
  constexpr bool Flattened() const { return opts.embedded && opts.json.empty(); }
};

// Deduces both class and member type from the member pointer, so a description never has to spell
// them out.
template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member, Opts opts = {}) {
  return {name, member, opts};
}

template <class C, class... Fs>
struct Desc {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class C, class... Fs>
constexpr Desc<C, Fs...> Record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

// True when a Describe overload accepts type_identity<T>. The overload is found through T's own
// namespace, so it belongs next to the record. Declare it before the first use of T with a Codec,
// because the answer must not change later in the same translation unit.
template <class T>
concept Described = requires { Describe(std::type_identity<T>{}); };

template <class T>
constexpr auto DescOf() {
  return Describe(std::type_identity<T>{});
}

// Calls f for the fields in declared order; the comma fold guarantees left to right. Each call
// gets a differently typed field, so f must be generic. The fold cannot be broken off, so a
// visitor that wants to stop early has to return at once on the remaining calls, as the record's
// FromJson does.
template <class T, class F>
constexpr void ForEachField(F&& f) {
  constexpr auto desc = DescOf<T>();
  std::apply([&](const auto&... field) { (f(field), ...); }, desc.fields);
}

// Field names whose values are hidden in masked text.
inline bool IsSensitiveFieldName(std::string_view name) {
  // The whole name is compared, case included, so "ID" does not cover "AppID". The array size is
  // written out and has to grow with the list.
  static constexpr std::array<std::string_view, 6> kNames = {"ID",     "AUID",  "AppUID",
                                                             "Secret", "Token", "TemporaryID"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

inline std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Signed, unsigned and floating-point numbers are separate kinds in the library but share one
    // name in messages.
    default: return "number";
  }
}

// For example, a number given for the text field "key" of Param reads "cannot unmarshal number
// into field Param.key of type string".
inline Error TypeError(const Json& j, std::string_view where, std::string_view type) {
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", JsonTypeName(j),
                           where, type));
}

// Codec<T>: the per-type rules. Each provides ToJson, FromJson, Empty, PlusV (Go-style "%+v"
// text) and Masked (masked text form). Specialise it for a new value type.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static void ToJson(const std::string& v, Json& out) { out = v; }
  static Status FromJson(const Json& j, std::string& v, std::string_view where) {
    // Null leaves the current value alone, so a default set before decoding survives. Numbers,
    // bools, durations and records do the same, while lists, maps, pointers and optionals are
    // cleared by null.
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected(TypeError(j, where, "string"));
    v = j.get<std::string>();
    return {};
  }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void PlusV(std::string& out, const std::string& v) { out += v; }
  // Text is written as it is. Hiding happens one level up, in the record Codec, because only that
  // knows the field's name.
  static void Masked(std::string& out, const std::string& v) { out += v; }
};

template <>
struct Codec<bool> {
  static void ToJson(bool v, Json& out) { out = v; }
  static Status FromJson(const Json& j, bool& v, std::string_view where) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return std::unexpected(TypeError(j, where, "bool"));
    v = j.get<bool>();
    return {};
  }
  static bool Empty(bool v) { return !v; }
  static void PlusV(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void Masked(std::string& out, bool v) { PlusV(out, v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static void ToJson(T v, Json& out) { out = v; }
  static Status FromJson(const Json& j, T& v, std::string_view where) {
    if (j.is_null()) return {};
    // The name comes from sign and width: int32_t gives "int32", uint8_t gives "uint8".
    auto type = fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
    // Has to come before the is_number_integer test, which is also true for unsigned values;
    // reading those as int64_t would turn numbers above INT64_MAX negative.
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      // A value that does not fit is refused, not cut down: 300 for a uint8_t is above 255 and
      // fails.
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(Error(fmt::format(
            "cannot unmarshal number {} into field {} of type {}", u, where, type)));
      v = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      auto s = j.get<int64_t>();
      // The lower test refuses -1 for unsigned types, whose minimum is 0. The upper test compares
      // as uint64_t so that it also works for the largest types, and `s > 0` keeps negative values
      // out of that cast: -5 for an int8_t passes both tests and is stored.
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected(Error(fmt::format(
            "cannot unmarshal number {} into field {} of type {}", s, where, type)));
      v = static_cast<T>(s);
      return {};
    }
    // Refused even when the fraction is zero: 3.0 is not accepted for an integer field.
    if (j.is_number_float())
      return std::unexpected(Error(fmt::format("cannot unmarshal number {} into field {} of type {}",
                                               j.dump(), where, type)));
    return std::unexpected(TypeError(j, where, type));
  }
  static bool Empty(T v) { return v == 0; }
  static void PlusV(std::string& out, T v) { fmt::format_to(std::back_inserter(out), "{}", v); }
  static void Masked(std::string& out, T v) { PlusV(out, v); }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> {
  static void ToJson(T v, Json& out) { out = v; }
  static Status FromJson(const Json& j, T& v, std::string_view where) {
    if (j.is_null()) return {};
    // Whole numbers are accepted too, and the message says float64 whatever T is.
    if (!j.is_number()) return std::unexpected(TypeError(j, where, "float64"));
    v = j.get<T>();
    return {};
  }
  static bool Empty(T v) { return v == 0; }
  static void PlusV(std::string& out, T v) { fmt::format_to(std::back_inserter(out), "{}", v); }
  static void Masked(std::string& out, T v) { PlusV(out, v); }
};

// A byte list: base64 text in JSON, a list of numbers in text forms.
template <>
struct Codec<Bytes> {
  static void ToJson(const Bytes& v, Json& out) {
    // An empty list is written as null, and null decodes to an empty list, so the value survives a
    // round trip.
    if (v.empty())
      out = nullptr;
    else
      out = Base64Encode(v);
  }
  static Status FromJson(const Json& j, Bytes& v, std::string_view where) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_string()) return std::unexpected(TypeError(j, where, "[]uint8"));
    // Decoded into a temporary first, so malformed base64 leaves v as it was.
    auto decoded = Base64Decode(j.get_ref<const std::string&>());
    if (!decoded) return std::unexpected(Error(fmt::format("illegal base64 data in field {}", where)));
    v.assign(decoded->begin(), decoded->end());
    return {};
  }
  static bool Empty(const Bytes& v) { return v.empty(); }
  static void PlusV(std::string& out, const Bytes& v) { Numbers(out, v, " "); }
  static void Masked(std::string& out, const Bytes& v) { Numbers(out, v, ", "); }
  // The separator is the only difference between the two text forms: bytes 1 and 2 give [1 2] in
  // PlusV and [1, 2] in Masked. RawJson uses this as well.
  static void Numbers(std::string& out, const Bytes& v, std::string_view sep) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += sep;
      fmt::format_to(std::back_inserter(out), "{}", v[i]);
    }
    out += ']';
  }
};

template <>
struct Codec<RawJson> {
  static void ToJson(const RawJson& v, Json& out) {
    if (v.empty()) {
      out = nullptr;
      return;
    }
    // With exceptions off, malformed text yields a discarded value, which is replaced by null so
    // that the surrounding document can still be written.
    out = Json::parse(v.text, nullptr, /*allow_exceptions=*/false);
    if (out.is_discarded()) out = nullptr;
  }
  // A JSON null is an absent value, like a missing key.
  static Status FromJson(const Json& j, RawJson& v, std::string_view) {
    // The text is rebuilt from the parsed value, so spacing between tokens is dropped while key
    // order is kept.
    if (j.is_null())
      v.text.clear();
    else
      v.text = j.dump();
    return {};
  }
  static bool Empty(const RawJson& v) { return v.empty(); }
  static void PlusV(std::string& out, const RawJson& v) { Bytes(out, v, " "); }
  static void Masked(std::string& out, const RawJson& v) { Bytes(out, v, ", "); }
  static void Bytes(std::string& out, const RawJson& v, std::string_view sep) {
    // Qualified because the member function Bytes hides the type's name in here. The text's raw
    // bytes are printed, so the document {} shows as [123 125].
    zel::Bytes b(v.text.begin(), v.text.end());
    Codec<zel::Bytes>::Numbers(out, b, sep);
  }
};

// Any JSON value (a field of "any value" type).
template <>
struct Codec<Json> {
  static void ToJson(const Json& v, Json& out) { out = v; }
  static Status FromJson(const Json& j, Json& v, std::string_view) {
    v = j;
    return {};
  }
  // Only null is empty: with omitempty, a value of 0, false or [] is still written.
  static bool Empty(const Json& v) { return v.is_null(); }
  static void PlusV(std::string& out, const Json& v) {
    // Strings are printed without quotes, unlike in dump().
    if (v.is_null())
      out += "<nil>";
    else if (v.is_string())
      out += v.get_ref<const std::string&>();
    else
      out += v.dump();
  }
  static void Masked(std::string& out, const Json& v) { PlusV(out, v); }
};

// A duration: whole nanoseconds in JSON, 1m30s in text.
template <>
struct Codec<Duration> {
  static void ToJson(Duration v, Json& out) { out = v.count(); }
  static Status FromJson(const Json& j, Duration& v, std::string_view where) {
    // Starts from the current value so that null, which the integer Codec ignores, leaves the
    // duration unchanged. A duration of 1.5 s travels as 1500000000.
    int64_t n = v.count();
    if (auto st = Codec<int64_t>::FromJson(j, n, where); !st) return st;
    v = Duration(n);
    return {};
  }
  static bool Empty(Duration v) { return v.count() == 0; }
  static void PlusV(std::string& out, Duration v) { out += FormatDuration(v); }
  static void Masked(std::string& out, Duration v) { PlusV(out, v); }
};

template <class T>
  requires(!std::is_same_v<T, uint8_t>)
struct Codec<std::vector<T>> {
  static void ToJson(const std::vector<T>& v, Json& out) {
    // Made an array up front so that an empty list is written as [] and not null.
    out = Json::array();
    for (const auto& e : v) {
      Json item;
      Codec<T>::ToJson(e, item);
      out.push_back(std::move(item));
    }
  }
  static Status FromJson(const Json& j, std::vector<T>& v, std::string_view where) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return std::unexpected(TypeError(j, where, "array"));
    // Items are collected aside and moved in at the end, so one bad element leaves the old list
    // untouched. The error carries the label of the list, without the element's index.
    std::vector<T> items;
    items.reserve(j.size());
    for (const auto& e : j) {
      // A null element keeps this initial value where the element's Codec ignores null: [1, null]
      // read into integers gives 1 and 0.
      T item{};
      if (auto st = Codec<T>::FromJson(e, item, where); !st) return st;
      items.push_back(std::move(item));
    }
    v = std::move(items);
    return {};
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void PlusV(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      Codec<T>::PlusV(out, v[i]);
    }
    out += ']';
  }
  static void Masked(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::Masked(out, v[i]);
    }
    out += ']';
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static void ToJson(const std::map<std::string, V>& v, Json& out) {
    out = Json::object();
    // std::map iterates in sorted order, so the keys are written sorted and not in the order they
    // were received.
    for (const auto& [k, e] : v) Codec<V>::ToJson(e, out[k]);
  }
  static Status FromJson(const Json& j, std::map<std::string, V>& v, std::string_view where) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_object()) return std::unexpected(TypeError(j, where, "map"));
    // As with lists, the old map is replaced only after every entry has decoded.
    std::map<std::string, V> items;
    for (const auto& [k, e] : j.items()) {
      V item{};
      if (auto st = Codec<V>::FromJson(e, item, where); !st) return st;
      items.emplace(k, std::move(item));
    }
    v = std::move(items);
    return {};
  }
  static bool Empty(const std::map<std::string, V>& v) { return v.empty(); }
  static void PlusV(std::string& out, const std::map<std::string, V>& v) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      Codec<V>::PlusV(out, e);
    }
    out += ']';
  }
  static void Masked(std::string& out, const std::map<std::string, V>& v) { PlusV(out, v); }
};

// A pointer to a record: null means "none".
template <class T>
struct Codec<std::shared_ptr<T>> {
  using U = std::remove_const_t<T>;
  static void ToJson(const std::shared_ptr<T>& v, Json& out) {
    if (!v)
      out = nullptr;
    else
      Codec<U>::ToJson(*v, out);
  }
  static Status FromJson(const Json& j, std::shared_ptr<T>& v, std::string_view where) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    // Decodes into a new object and never into the one v points at, so other holders of the old
    // pointer see no change. Keys missing from the JSON therefore get U's defaults, not the old
    // values. U drops const, which lets a pointer to a const record be filled here first.
    auto item = std::make_shared<U>();
    if (auto st = Codec<U>::FromJson(j, *item, where); !st) return st;
    v = std::move(item);
    return {};
  }
  static bool Empty(const std::shared_ptr<T>& v) { return !v; }
  static void PlusV(std::string& out, const std::shared_ptr<T>& v) {
    if (!v) {
      out += "<nil>";
      return;
    }
    // A pointer to a record prints as &{Key:a Value:b}; the masked form leaves the & out.
    out += '&';
    Codec<U>::PlusV(out, *v);
  }
  static void Masked(std::string& out, const std::shared_ptr<T>& v) {
    if (!v)
      out += "<nil>";
    else
      Codec<U>::Masked(out, *v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void ToJson(const std::optional<T>& v, Json& out) {
    if (!v)
      out = nullptr;
    else
      Codec<T>::ToJson(*v, out);
  }
  static Status FromJson(const Json& j, std::optional<T>& v, std::string_view where) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    T item{};
    if (auto st = Codec<T>::FromJson(j, item, where); !st) return st;
    v = std::move(item);
    return {};
  }
  // Only an absent value is empty. An optional holding 0 or false is still written under
  // omitempty, which tells "set to zero" apart from "not set".
  static bool Empty(const std::optional<T>& v) { return !v; }
  static void PlusV(std::string& out, const std::optional<T>& v) {
    if (!v)
      out += "<nil>";
    else
      Codec<T>::PlusV(out, *v);
  }
  static void Masked(std::string& out, const std::optional<T>& v) {
    if (!v)
      out += "<nil>";
    else
      Codec<T>::Masked(out, *v);
  }
};

// Finds a key exactly, then ignoring ASCII case, the way a lenient JSON decoder does.
inline const Json* FindKey(const Json& obj, std::string_view key) {
  // The exact match goes first, so when an object holds both "Key" and "key" the spelling asked
  // for wins. Otherwise the first match in the object's order is taken. The result points into obj
  // and is valid only while obj is unchanged.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, hence the casts for bytes
          // above 127.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return &*it;
  }
  return nullptr;
}

template <Described T>
struct Codec<T> {
  static void ToJson(const T& v, Json& out) {
    // An object that is already there is kept, which is how a flattened record adds its keys to
    // its parent's. A fresh, null Json becomes {}, so a record without written fields is still an
    // object.
    if (!out.is_object()) out = Json::object();
    ForEachField<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      if (f.opts.nojson) return;
      const M& value = v.*(f.member);
      if (f.Flattened()) {
        if constexpr (Described<M>) Codec<M>::ToJson(value, out);
        return;
      }
      if (f.opts.omitempty && Codec<M>::Empty(value)) return;
      Json item;
      Codec<M>::ToJson(value, item);
      // If an embedded record has already written this key, the later field replaces the value and
      // the key keeps its earlier place.
      out[std::string(f.Key())] = std::move(item);
    });
  }

  // Decodes in place: a member whose key is missing keeps its value, so defaults can be set
  // beforehand. After a failure the fields read before it stay changed. The incoming label is
  // ignored, because errors are named after the innermost record.
  static Status FromJson(const Json& j, T& v, std::string_view) {
    if (j.is_null()) return {};
    constexpr auto desc = DescOf<T>();
    if (!j.is_object()) return std::unexpected(TypeError(j, desc.name, desc.name));
    Status result;
    ForEachField<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      // Once a field has failed, the remaining calls do nothing, so the first error is the one
      // returned.
      if (!result || f.opts.nojson) return;
      M& value = v.*(f.member);
      if (f.Flattened()) {
        // A flattened record reads from the same object as its parent, not from a nested one.
        if constexpr (Described<M>) result = Codec<M>::FromJson(j, value, desc.name);
        return;
      }
      const Json* item = FindKey(j, f.Key());
      if (!item) return;
      auto where = fmt::format("{}.{}", desc.name, f.Key());
      result = Codec<M>::FromJson(*item, value, where);
      if constexpr (std::is_same_v<M, std::string>) {
        // The check runs only when the key is present and the value decoded. The text is already
        // stored by then, so a refusal is reported but not undone. The message reads "invalid
        // field Param.key: " followed by the check's own error.
        if (!result || !f.opts.check) return;
        if (auto st = f.opts.check(value); !st)
          result = std::unexpected(Error::Wrap(fmt::format("invalid field {}: ", where), st.error()));
      }
    });
    return result;
  }

  // Empty when each field is empty by its own type's rule, whatever the field's options say.
  static bool Empty(const T& v) {
    bool empty = true;
    ForEachField<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      empty = empty && Codec<M>::Empty(v.*(f.member));
    });
    return empty;
  }

  // {AppID:a1 Service: TaskName:}
  static void PlusV(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      if (!first) out += ' ';
      first = false;
      out += f.name;
      out += ':';
      Codec<M>::PlusV(out, v.*(f.member));
    });
    out += '}';
  }

  // Param{Key: auid, Value: x} with sensitive fields shown as *****.
  static void Masked(std::string& out, const T& v) {
    out += DescOf<T>().name;
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      if (!first) out += ", ";
      first = false;
      out += f.name;
      out += ": ";
      // Decided by the declared field name, not the JSON key, and before the value is looked at,
      // so an empty secret also shows as *****. Nested records apply the same test to their own
      // fields.
      if (IsSensitiveFieldName(f.name))
        out += "*****";
      else
        Codec<M>::Masked(out, v.*(f.member));
    });
    out += '}';
  }
};

}  // namespace record

// The JSON form of a value (keys in declared order).
template <class T>
Json ToJson(const T& v) {
  Json out;
  record::Codec<T>::ToJson(v, out);
  return out;
}

template <class T>
std::string ToJsonText(const T& v) {
  // Compact output with non-ASCII text left as it is. Invalid UTF-8 is written as the replacement
  // character, where the default handler would throw.
  return ToJson(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Fills an existing value, so what the caller put there stays for absent keys. The empty label
// shows up in errors only when T is not a record.
template <class T>
Status FromJson(const Json& j, T& v) {
  return record::Codec<T>::FromJson(j, v, "");
}

// Parses JSON text into a value; the parser's message on malformed text.
template <class T>
Result<T> ParseJson(std::string_view text) {
  Json j;
  // Parsing is the step that reports by exception; type and range errors in the decoding below
  // come back as a Status.
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  // Decoding starts from T's defaults, and a half-filled value is dropped on failure.
  T v{};
  if (auto st = FromJson(j, v); !st) return std::unexpected(st.error());
  return v;
}

// The "%+v" text form: {Key:auid Value:x}.
template <class T>
std::string PlusV(const T& v) {
  std::string out;
  record::Codec<T>::PlusV(out, v);
  return out;
}

// The masked text form: Param{Key: auid, Value: x} with sensitive fields as *****.
template <class T>
std::string MaskedText(const T& v) {
  std::string out;
  record::Codec<T>::Masked(out, v);
  return out;
}

}  // namespace zel
