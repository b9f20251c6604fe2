#pragma once

// The agent's local store: named buckets of keys, each value a JSON document kept with an expiry
// and, when the caller asks, encrypted.
//
//   Session s;
//   if (auto st = store.Get({"sessions", sid}, /*decrypt=*/false, s); !st) {
//     if (st.error().Is(storage::kKeyNotFound)) ...
//   }

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "foundation/record.h"

namespace zel::storage {

// Fixed error values; wrapped errors keep them as their cause, so callers test `err.Is(...)`.
inline const Error kBucketNotFound{"bucket not found"};
inline const Error kKeyNotFound{"key not found"};
inline const Error kValueExpired{"value expired"};
inline const Error kInvalidSecretKeyLength{"invalid secret key length"};
inline const Error kBase64DecodeFailed{"base64 decode failed"};
inline const Error kCiphertextTooShort{"ciphertext too short"};
inline const Error kAuthenticationFailed{"message authentication failed"};
// Another process (or another open store in this one) holds the database file.
inline const Error kTimeout{"timeout"};
inline const Error kDatabaseNotOpen{"database not open"};
// A store operation called from inside `Update` on the same store instead of on its transaction.
inline const Error kNestedTransaction{"store operation inside a transaction of the same store"};

// Where a value lives: the bucket and the key within it (`Name`, since a member cannot share the
// type's name), both taken as their UTF-8 bytes.
struct Key {
  std::string Bucket;
  std::string Name;
};

// Key to value bytes (JSON text) of one bucket.
using BucketEntries = std::map<std::string, std::string>;

// One live entry read by `GetPage`.
struct PageEntry {
  std::string Key;
  std::string Value;  // JSON text, as GetAllFromBucket gives it
  // The envelope's "created_at" in Unix seconds: when the value was written, or for a value that
  // expires, when it expires. Entries of a bucket written with one time-to-live are in the order
  // of their writing either way.
  int64_t CreatedAt = 0;
};

// A run of a bucket's live entries in key order, and where the next run starts.
struct Page {
  std::vector<PageEntry> Entries;
  // The last key this page looked at, live or not: the `afterKey` of the next page. Empty once
  // the bucket has been read to its end (no stored key is empty).
  std::string Next;
};

// The operations available both on the store (one transaction each) and on a transaction
// handed out by `IStorage::Update`.
class IOperations {
 public:
  virtual ~IOperations() = default;

  virtual Status Delete(const Key& key) = 0;
  virtual Status DeleteBucket(const std::string& bucket) = 0;

  // The value's JSON text, decrypted when `decrypt` is set.
  virtual Result<std::string> GetBytes(const Key& key, bool decrypt) = 0;

  // Reads the value into `destination` (a described record, Json, text, number, ...).
  template <class T>
  Status Get(const Key& key, bool decrypt, T& destination) {
    auto bytes = GetBytes(key, decrypt);
    if (!bytes) return std::unexpected(bytes.error());
    try {
      if constexpr (std::is_same_v<T, Json>) {
        destination = Json::parse(*bytes);
        return {};
      } else {
        return FromJson(Json::parse(*bytes), destination);
      }
    } catch (const Json::exception& e) {
      return Fail(e.what());
    }
  }

  // Every live entry of the bucket in key order, plain and encrypted values both as JSON text.
  // On failure `out` holds the entries read before the failing one.
  virtual Status GetAllFromBucket(const std::string& bucket, BucketEntries& out) = 0;

  // The live entries among the next `limit` (at least 1) keys of the bucket after `afterKey` in
  // byte order, from the first key when it is empty. Expired entries count towards the limit, so
  // a page may hold fewer entries, even none, and still not be the last. A page is one short read:
  // a bucket of any size is walked without holding the store for all of it, and an entry written
  // between two pages may or may not be seen.
  virtual Result<Page> GetPage(const std::string& bucket, const std::string& afterKey,
                               size_t limit) = 0;

  // All keys of the bucket in ascending byte order, expired ones included.
  virtual Result<std::vector<std::string>> GetKeys(const std::string& bucket) = 0;

  // Stores `value` under the key, creating the bucket when needed. A positive `ttl` makes the
  // value expire that long after now (to the second); zero or less keeps it for good.
  virtual Status PutJson(const Key& key, const Json& value, Duration ttl, bool encrypt) = 0;

  template <class T>
  Status Put(const Key& key, const T& value, Duration ttl, bool encrypt) {
    return PutJson(key, ToJson(value), ttl, encrypt);
  }
};

// Several operations that commit together or not at all.
class ITransaction : public IOperations {};

class IStorage : public IOperations {
 public:
  // Ends the sweeper and closes the database. Operations fail with kDatabaseNotOpen afterwards.
  virtual Status Close() = 0;

  // The encryption key becomes the SHA-256 of `text`. Call it before the first encrypted write
  // or decrypting read; until then those fail with kInvalidSecretKeyLength. Not from inside
  // `Update`. The key text itself is never kept, logged or written anywhere.
  virtual void SetSecretKey(std::string_view text) = 0;

  // Runs `fn` in one read-write transaction: committed when `fn` succeeds, rolled back when it
  // fails or throws (what it threw is thrown again here). Inside `fn` use only `tx`; calling the
  // store itself fails with kNestedTransaction. Writes of other callers may share the commit, so
  // `fn` may run on another caller's thread, and it may run a second time when the shared
  // transaction failed for a reason of another write's: `fn` sets what it hands out, it does not
  // add to it. The result is known only once the commit is on disk.
  virtual Status Update(const std::function<Status(ITransaction& tx)>& fn) = 0;
};

}  // namespace zel::storage
