/*
 * Tests the SQLite store through its public calls, and through direct access to the file where the
 * stored form matters. Values are JSON text kept in base64 inside a JSON envelope with times in
 * whole seconds, and the fake clock decides what has expired. Tests that inspect or damage the
 * file close the store, use RawDb and, if they go on, reopen it and set the secret key again when
 * encrypted values are to be read. Sweeps are mostly called directly, so their moment is fixed.
 */
#include "storage/sqlite_storage.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "foundation/base64.h"
#include "storage/store_fixture.h"

namespace zel::storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RawDb;
using testing::StoreTest;

// A small record for the round trip. Its JSON names differ from its member names, so a mix-up of
// the two shows in the stored text.
struct Session {
  std::string SID, ID, AppName;
};
constexpr auto Describe(std::type_identity<Session>) {
  using record::F;
  return record::Record<Session>(
      "Session", F("SID", &Session::SID, {.json = "session_id", .omitempty = true}),
      F("ID", &Session::ID, {.json = "id", .omitempty = true}),
      F("AppName", &Session::AppName, {.json = "app_name", .omitempty = true}));
}

// Parses a raw stored value so that single envelope fields can be compared. Malformed text throws,
// which fails the test.
Json Envelope(const std::string& stored) { return Json::parse(stored); }

// Runs the operations that need an existing bucket on an empty store and expects the same text and
// sentinel from each of them.
TEST_F(StoreTest, MissingBucketErrors) {
  struct Case {
    const char* name;
    std::function<Status()> op;
  };
  const Case cases[] = {
      {"Get",
       [&]() -> Status {
         auto r = store_->GetBytes({"sessions", "k"}, false);
         // GetBytes and GetKeys return a value or an error; passing on just the error lets all the
         // cases share one Status type.
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"GetKeys",
       [&]() -> Status {
         auto r = store_->GetKeys("sessions");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"Delete", [&] { return store_->Delete({"sessions", "k"}); }},
      {"DeleteBucket", [&] { return store_->DeleteBucket("sessions"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sessions: bucket not found");
    EXPECT_TRUE(st.error().Is(kBucketNotFound));
  }

  // Listing a missing bucket has a plain text of its own that does not wrap the sentinel.
  BucketEntries all;
  auto st = store_->GetAllFromBucket("sessions", all);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bucket not found: sessions");
  EXPECT_FALSE(st.error().Is(kBucketNotFound));
}

// Separates three states: a bucket without the key, an empty bucket and no bucket. Reading reports
// an absent key, while deleting one succeeds as long as its bucket exists.
TEST_F(StoreTest, MissingKeyAndDeletes) {
  ASSERT_TRUE(store_->Put({"apps", "a1"}, std::string("x"), Duration::zero(), false));
  // The second bucket's name begins with the first one's, so a deletion that matched by prefix
  // would remove it too.
  ASSERT_TRUE(store_->Put({"apps_index", "u1"}, std::string("a1"), Duration::zero(), false));

  auto got = store_->GetBytes({"apps", "a2"}, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "a2: key not found");
  EXPECT_TRUE(got.error().Is(kKeyNotFound));
  EXPECT_FALSE(got.error().Is(kBucketNotFound));

  EXPECT_TRUE(store_->Delete({"apps", "a2"})) << "an absent key is not an error";
  ASSERT_TRUE(store_->Delete({"apps", "a1"}));
  EXPECT_TRUE(store_->GetBytes({"apps", "a1"}, false).error().Is(kKeyNotFound));
  EXPECT_EQ(store_->GetKeys("apps").value(), std::vector<std::string>{})
      << "the bucket stays after its last key is gone";

  ASSERT_TRUE(store_->DeleteBucket("apps"));
  EXPECT_TRUE(store_->GetKeys("apps").error().Is(kBucketNotFound));
  // GetBytes returns the value's JSON text, so a string comes back with its quotes.
  EXPECT_EQ(store_->GetBytes({"apps_index", "u1"}, false).value(), "\"a1\"")
      << "other buckets are untouched";
}

TEST_F(StoreTest, RoundTripsRecordsAndJson) {
  Session s{.SID = "s1", .ID = "a1", .AppName = "Касса"};
  ASSERT_TRUE(store_->Put({"sessions", "s1"}, s, seconds(1800), false));
  Session back;
  ASSERT_TRUE(store_->Get({"sessions", "s1"}, false, back));
  EXPECT_EQ(back.SID, "s1");
  EXPECT_EQ(back.AppName, "Касса");
  // The raw text shows the JSON names in use, the fields in declared order and the Cyrillic
  // letters kept as they are, not escaped.
  EXPECT_EQ(store_->GetBytes({"sessions", "s1"}, false).value(),
            R"({"session_id":"s1","id":"a1","app_name":"Касса"})");

  // A later write replaces the value.
  ASSERT_TRUE(store_->Put({"common", "next_connection"}, Json(60), Duration::zero(), false));
  ASSERT_TRUE(store_->Put({"common", "next_connection"}, Json(120), Duration::zero(), false));
  Json n;
  ASSERT_TRUE(store_->Get({"common", "next_connection"}, false, n));
  EXPECT_EQ(n, Json(120));

  auto wrong = store_->Get({"common", "next_connection"}, false, back);
  EXPECT_FALSE(wrong) << "a number does not read into a record";
}

// Quotes, SQL text and a zero byte in names must act as plain bytes. The neighbouring entry shows
// that nothing else was changed.
TEST_F(StoreTest, NamesAreDataNotSql) {
  const std::string bucket = "x'); DROP TABLE entries; --";
  // The length is given because a plain C string would end at the zero byte, leaving just "k", the
  // very key that must not be found below.
  const std::string key = std::string("k\0'\"; DELETE FROM buckets", 25);
  ASSERT_TRUE(store_->Put({bucket, key}, std::string("v"), Duration::zero(), false));
  ASSERT_TRUE(store_->Put({"other", "k"}, std::string("w"), Duration::zero(), false));
  EXPECT_EQ(store_->GetBytes({bucket, key}, false).value(), "\"v\"");
  EXPECT_EQ(store_->GetKeys(bucket).value(), std::vector<std::string>{key});
  EXPECT_TRUE(store_->GetBytes({bucket, "k"}, false).error().Is(kKeyNotFound))
      << "a key is matched on all its bytes";
  EXPECT_EQ(store_->GetBytes({"other", "k"}, false).value(), "\"w\"");
}

// Order is by byte value, not by number or alphabet: "10" comes before "9", "Z" before "a", and
// "é" last because its first UTF-8 byte is above the ASCII range.
TEST_F(StoreTest, KeysInByteOrderExpiredIncluded) {
  for (const char* k : {"b", "é", "ab", "Z", "a", "10", "9"})
    ASSERT_TRUE(store_->Put({"tasks", k}, Json(1), seconds(1), false));
  clock_.Advance(seconds(5));
  EXPECT_EQ(store_->GetKeys("tasks").value(),
            (std::vector<std::string>{"10", "9", "Z", "a", "ab", "b", "é"}));
}

// Pages walk a bucket in key order: expired entries are passed over yet count towards the
// limit, plain and encrypted values come back alike, and each entry carries its envelope's
// "created_at" (the writing moment, or the expiry moment of an entry that expires).
TEST_F(StoreTest, PagesWalkABucketInKeyOrder) {
  store_->SetSecretKey("pq3Zt8vw");
  // Taken before the writes and with the clock standing still, so it is the exact second at which
  // all of them happen.
  const int64_t written = clock_.Unix();
  ASSERT_TRUE(store_->Put({"sessions", "b"}, Json("b"), seconds(1800), false));
  ASSERT_TRUE(store_->Put({"sessions", "a"}, Json("a"), Duration::zero(), false));
  ASSERT_TRUE(store_->Put({"sessions", "c"}, Json("c"), seconds(1), false));
  // The one encrypted entry; the pages must return its opened text just like that of the plain
  // ones.
  ASSERT_TRUE(store_->Put({"sessions", "d"}, Json("d"), Duration::zero(), true));
  ASSERT_TRUE(store_->Put({"sessions", "e"}, Json("e"), Duration::zero(), false));
  ASSERT_TRUE(store_->Put({"other", "0"}, Json("x"), Duration::zero(), false));
  // Only "c", with its one-second life, has expired now. The stored keys are still a, b, c, d and
  // e.
  clock_.Advance(seconds(5));

  struct Case {
    const char* name;
    std::string after;
    size_t limit;
    std::vector<std::string> keys;  // live keys of the page
    std::string next;
  };
  // With limit 2 after "b", the page takes "c" and "d" and returns only "d". A page that reaches
  // its limit sets Next even at the end of the bucket: after "c" it is "e", and the page after
  // that is empty with no Next. A short page ends the walk at once.
  const Case cases[] = {
      {"first page", "", 2, {"a", "b"}, "b"},
      {"expired entry counts", "b", 2, {"d"}, "d"},
      {"last page, short", "d", 2, {"e"}, ""},
      {"last page, full", "c", 2, {"d", "e"}, "e"},
      {"past the end", "e", 2, {}, ""},
      {"after a key that is not stored", "bb", 10, {"d", "e"}, ""},
      {"whole bucket", "", 100, {"a", "b", "d", "e"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store_->GetPage("sessions", c.after, c.limit);
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<std::string> keys;
    for (const auto& e : page->Entries) {
      keys.push_back(e.Key);
      EXPECT_EQ(e.Value, "\"" + e.Key + "\"");
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(page->Next, c.next);
  }

  auto page = store_->GetPage("sessions", "", 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 2u);
  // "a" never expires and carries its writing time; "b" carries its expiry, 1800 seconds later.
  EXPECT_EQ(page->Entries[0].CreatedAt, written);
  EXPECT_EQ(page->Entries[1].CreatedAt, written + 1800);

  // Walking by `Next` sees every live entry once, inside a transaction too.
  std::vector<std::string> walked;
  // With one key per page, the expired "c" gives a page with no entries but with a Next. The loop
  // must therefore stop on an empty Next and not on an empty page, or it would miss "d" and "e".
  ASSERT_TRUE(store_->Update([&](ITransaction& tx) -> Status {
    std::string after;
    do {
      auto p = tx.GetPage("sessions", after, 1);
      if (!p) return std::unexpected(p.error());
      for (const auto& e : p->Entries) walked.push_back(e.Key);
      after = p->Next;
    } while (!after.empty());
    return {};
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "d", "e"}));

  auto missing = store_->GetPage("nothing", "", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kBucketNotFound));
  EXPECT_FALSE(store_->GetPage("sessions", "", 0)) << "a page of no keys would never end";

  // A damaged envelope fails the page and names its key.
  CloseStore();
  RawDb(path_).SetValue("sessions", "d", "{not json");
  Reopen();
  auto damaged = store_->GetPage("sessions", "", 10);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Text().starts_with("d: ")) << damaged.error().Text();
}

// An empty bucket name and an empty key are each refused, and the refusal comes without creating
// the bucket: "b" is still missing after the second attempt.
TEST_F(StoreTest, EmptyNamesAreRefusedOnWrite) {
  EXPECT_FALSE(store_->Put({"", "k"}, Json(1), Duration::zero(), false));
  EXPECT_FALSE(store_->Put({"b", ""}, Json(1), Duration::zero(), false));
  EXPECT_TRUE(store_->GetKeys("b").error().Is(kBucketNotFound)) << "nothing was written";
}

TEST_F(StoreTest, EnvelopeCarriesExpiryAndBase64OfJson) {
  // Puts the clock late in a second, so that rounding instead of cutting off fractions would give
  // a different number.
  clock_.Advance(milliseconds(900));  // writes happen at 1700000000.9
  ASSERT_TRUE(store_->Put({"sessions", "ttl"}, std::string("v"), seconds(1800), false));
  ASSERT_TRUE(store_->Put({"sessions", "half"}, std::string("v"), milliseconds(200), false));
  ASSERT_TRUE(store_->Put({"common", "forever"}, Json{{"a", 1}}, Duration::zero(), false));
  ASSERT_TRUE(store_->Put({"common", "negative"}, Json(1), -seconds(5), false));
  CloseStore();

  RawDb raw(path_);
  const int64_t t = 1'700'000'000;
  // Compares the whole text, which fixes the field order and spacing too. An entry that expires
  // carries its expiry in both time fields.
  EXPECT_EQ(raw.Value("sessions", "ttl"),
            fmt::format(R"({{"created_at":{},"expires_at":{},"data":"{}"}})", t + 1800, t + 1800,
                        Base64Encode(std::string_view("\"v\""))));
  // Written at .9 with 200 ms to live, it expires at 1.1 seconds past t, cut down to t + 1.
  EXPECT_EQ(Envelope(raw.Value("sessions", "half"))["expires_at"], t + 1) << "whole seconds";
  auto forever = Envelope(raw.Value("common", "forever"));
  EXPECT_EQ(forever["created_at"], t);
  EXPECT_EQ(forever["expires_at"], 0);
  EXPECT_EQ(Base64Decode(forever["data"].get<std::string>()).value(), R"({"a":1})");
  // A negative life moves created_at back by five seconds but sets no expiry, so the entry stays
  // for good.
  auto negative = Envelope(raw.Value("common", "negative"));
  EXPECT_EQ(negative["created_at"], t - 5);
  EXPECT_EQ(negative["expires_at"], 0);
}

// An entry can be read through the whole of its expiry second and expires when the next one
// begins. Here the last readable moment is t + 1800.999.
TEST_F(StoreTest, ExpiryToTheSecond) {
  const int64_t t = clock_.Unix();
  ASSERT_TRUE(store_->Put({"sessions", "s"}, std::string("v"), seconds(1800), false));
  ASSERT_TRUE(store_->Put({"sessions", "keep"}, std::string("k"), Duration::zero(), false));

  clock_.Advance(seconds(1800) + milliseconds(999));  // still the expiry second
  ASSERT_EQ(clock_.Unix(), t + 1800);
  EXPECT_EQ(store_->GetBytes({"sessions", "s"}, false).value(), "\"v\"");

  clock_.Advance(milliseconds(1));  // the expiry second has passed
  auto got = store_->GetBytes({"sessions", "s"}, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "value expired");
  EXPECT_TRUE(got.error().Is(kValueExpired));
  // An expired entry still has its key until a sweep removes it. GetKeys shows it, while the
  // listing of values leaves it out.
  EXPECT_EQ(store_->GetKeys("sessions").value(), (std::vector<std::string>{"keep", "s"}))
      << "reading never deletes";
  BucketEntries all;
  ASSERT_TRUE(store_->GetAllFromBucket("sessions", all));
  EXPECT_EQ(all, (BucketEntries{{"keep", "\"k\""}}));

  // The long long factor matters: a hundred years is 3,153,600,000 seconds, more than a 32-bit int
  // holds.
  clock_.Advance(seconds(100LL * 365 * 24 * 3600));
  EXPECT_EQ(store_->GetBytes({"sessions", "keep"}, false).value(), "\"k\"");
}

// Adding the largest life to the present time must not wrap round into the past, which would make
// the entry expire at once. The smallest is a negative life and so means no expiry.
TEST_F(StoreTest, HugeTimeToLiveDoesNotOverflow) {
  ASSERT_TRUE(store_->Put({"tasks", "max"}, Json(1), Duration::max(), false));
  ASSERT_TRUE(store_->Put({"tasks", "min"}, Json(1), Duration::min(), false));
  EXPECT_TRUE(store_->GetBytes({"tasks", "max"}, false));
  EXPECT_TRUE(store_->GetBytes({"tasks", "min"}, false)) << "no positive ttl: never expires";
}

// No secret key is set here, so encrypted writes and reads must both fail with the key error
// instead of falling back to plain storage.
TEST_F(StoreTest, EncryptionNeedsAKey) {
  auto put = store_->Put({"common", "secret"}, std::string("s3"), Duration::zero(), true);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "invalid secret key length");
  EXPECT_TRUE(store_->GetKeys("common").error().Is(kBucketNotFound)) << "a failed Put writes nothing";

  ASSERT_TRUE(store_->Put({"common", "plain"}, std::string("p"), Duration::zero(), false));
  // The missing key is reported even for a value stored plain, because the caller asked for
  // decryption.
  EXPECT_TRUE(store_->GetBytes({"common", "plain"}, true).error().Is(kInvalidSecretKeyLength));
}

// The envelope has no mark for encryption in what these tests read, so a single read depends on
// the caller's flag. Listing takes no flag and returns both kinds opened.
TEST_F(StoreTest, PlainAndEncryptedSideBySide) {
  store_->SetSecretKey("pq3Zt8vw");
  const Json value = {{"token", "eyJhbGciOi"}};
  ASSERT_TRUE(store_->Put({"common", "a"}, value, Duration::zero(), true));
  ASSERT_TRUE(store_->Put({"common", "b"}, value, Duration::zero(), true));
  ASSERT_TRUE(store_->Put({"common", "plain"}, value, Duration::zero(), false));
  // Expires before the reads and must be absent from the listing below.
  ASSERT_TRUE(store_->Put({"common", "gone"}, value, seconds(1), true));
  clock_.Advance(seconds(2));

  Json a, b, plain;
  ASSERT_TRUE(store_->Get({"common", "a"}, true, a));
  ASSERT_TRUE(store_->Get({"common", "b"}, true, b));
  ASSERT_TRUE(store_->Get({"common", "plain"}, false, plain));
  EXPECT_EQ(a, value);
  EXPECT_EQ(b, value);
  EXPECT_EQ(plain, value);

  // The read flag must match the write: the cipher rejects plain text, the parser ciphertext.
  auto plain_as_secret = store_->GetBytes({"common", "plain"}, true);
  ASSERT_FALSE(plain_as_secret);
  // The plain text is 22 bytes, long enough to be split as sealed data, so it fails authentication
  // and not the length check.
  EXPECT_TRUE(plain_as_secret.error().Is(kAuthenticationFailed));
  Json j;
  EXPECT_FALSE(store_->Get({"common", "a"}, false, j));

  BucketEntries all;
  ASSERT_TRUE(store_->GetAllFromBucket("common", all));
  EXPECT_EQ(all, (BucketEntries{{"a", value.dump()}, {"b", value.dump()}, {"plain", value.dump()}}));

  CloseStore();
  RawDb raw(path_);
  auto data_a = Envelope(raw.Value("common", "a"))["data"].get<std::string>();
  auto data_b = Envelope(raw.Value("common", "b"))["data"].get<std::string>();
  // The same value under the same key must differ on disk; otherwise anyone reading the file could
  // see which entries are equal.
  EXPECT_NE(data_a, data_b) << "every write takes a fresh nonce";
  auto sealed = Base64Decode(data_a).value();
  // A 12-byte nonce, 22 bytes of text and a 16-byte tag give 50.
  EXPECT_EQ(sealed.size(), 12 + value.dump().size() + 16);
  EXPECT_EQ(sealed.find("eyJhbGciOi"), std::string::npos);
}

TEST_F(StoreTest, OtherKeyTextCannotReadEncryptedValues) {
  store_->SetSecretKey("pq3Zt8vw");
  ASSERT_TRUE(store_->Put({"common", "token"}, std::string("t"), Duration::zero(), true));
  ASSERT_TRUE(store_->Put({"common", "mqtt_url"}, std::string("u"), Duration::zero(), false));
  // The sealed entry now comes from the file, and the reopened store is given a different secret.
  Reopen();
  store_->SetSecretKey("another");
  auto got = store_->GetBytes({"common", "token"}, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kAuthenticationFailed));

  // Listing keeps what does not open as it is stored (still sealed) rather than failing.
  BucketEntries all;
  ASSERT_TRUE(store_->GetAllFromBucket("common", all));
  EXPECT_EQ(all.at("mqtt_url"), "\"u\"");
  // The stored text is "t" with its quotes, three bytes, so the sealed form is 31 bytes long.
  EXPECT_EQ(all.at("token").size(), 12 + 3 + 16);

  store_->SetSecretKey("pq3Zt8vw");
  // Setting the first key again makes the entry readable, so neither the failed read nor the
  // listing changed it.
  EXPECT_EQ(store_->GetBytes({"common", "token"}, true).value(), "\"t\"");
}

// Stored values damaged on disk: each read reports its error, nothing crashes, and the rest of
// the bucket (and the damaged key itself, once rewritten) keeps working.
TEST_F(StoreTest, DamagedValues) {
  store_->SetSecretKey("pq3Zt8vw");
  struct Case {
    const char* name;
    std::string stored;
    // Used both to write the entry that gets damaged and to read it back, so the two flags agree.
    bool decrypt;
    std::function<void(const Error&)> check_get;
    std::function<void(const Error&)> check_list;  // empty: listing still succeeds
  };
  // Builds a well-formed envelope that never expires, so those cases fail on their data and not on
  // the layout or the time.
  auto envelope = [](std::string data) {
    return fmt::format(R"({{"created_at":0,"expires_at":0,"data":"{}"}})", data);
  };
  // Damage to the envelope or its base64 stops a listing too. Bad ciphertext does not, as the
  // listing keeps it as stored; nor does data that is not JSON, because the listing returns the
  // text without parsing it. The 40-byte ciphertext is long enough to reach authentication, while
  // "abc" is shorter than a nonce.
  const Case cases[] = {
      {"NotJson", "{not json", false,
       [](const Error& e) { EXPECT_NE(e.Text().find("parse error"), std::string::npos) << e.Text(); },
       [](const Error& e) { EXPECT_NE(e.Text().find("parse error"), std::string::npos) << e.Text(); }},
      {"WrongEnvelopeType", R"({"created_at":0,"expires_at":"soon","data":""})", false,
       [](const Error& e) { EXPECT_FALSE(e.Text().empty()); },
       [](const Error& e) { EXPECT_FALSE(e.Text().empty()); }},
      {"BadBase64", envelope("@@not base64@@"), false,
       [](const Error& e) {
         EXPECT_TRUE(e.Is(kBase64DecodeFailed));
         EXPECT_EQ(e.Text(), "illegal base64 data: base64 decode failed");
       },
       [](const Error& e) { EXPECT_EQ(e.Text(), "base64 decode: illegal base64 data"); }},
      {"BadCiphertext", envelope(Base64Encode(std::string(40, 'x'))), true,
       [](const Error& e) { EXPECT_TRUE(e.Is(kAuthenticationFailed)); }, nullptr},
      {"ShortCiphertext", envelope(Base64Encode(std::string_view("abc"))), true,
       [](const Error& e) { EXPECT_EQ(e.Text(), "ciphertext too short"); }, nullptr},
      {"DataNotJson", envelope(Base64Encode(std::string_view("{half"))), false,
       [](const Error& e) { EXPECT_NE(e.Text().find("parse error"), std::string::npos) << e.Text(); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    store_->SetSecretKey("pq3Zt8vw");
    (void)store_->DeleteBucket("tasks");
    // The damaged entry sits between two sound ones in key order, one plain and one encrypted, so
    // each case shows what happens before it and after it.
    ASSERT_TRUE(store_->Put({"tasks", "1"}, Json("one"), Duration::zero(), false));
    ASSERT_TRUE(store_->Put({"tasks", "2"}, Json("victim"), Duration::zero(), c.decrypt));
    ASSERT_TRUE(store_->Put({"tasks", "3"}, Json("three"), Duration::zero(), true));
    CloseStore();
    RawDb(path_).SetValue("tasks", "2", c.stored);
    Reopen();
    store_->SetSecretKey("pq3Zt8vw");

    Json v;
    auto st = store_->Get({"tasks", "2"}, c.decrypt, v);
    ASSERT_FALSE(st);
    c.check_get(st.error());

    BucketEntries all;
    auto listed = store_->GetAllFromBucket("tasks", all);
    if (c.check_list) {
      ASSERT_FALSE(listed);
      c.check_list(listed.error());
      // A failed listing leaves what it had already read in the caller's map: "1" is there, "3"
      // was never reached.
      EXPECT_EQ(all, (BucketEntries{{"1", "\"one\""}})) << "entries before the damaged one";
    } else {
      ASSERT_TRUE(listed);
      EXPECT_EQ(all.size(), 3u);
    }

    // Keys are listed without opening the envelopes, so the damaged entry is still named.
    EXPECT_EQ(store_->GetKeys("tasks").value(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(store_->CleanupExpired()) << "the sweep passes over what it cannot read";
    ASSERT_TRUE(store_->Get({"tasks", "1"}, false, v));
    EXPECT_EQ(v, "one");
    ASSERT_TRUE(store_->Get({"tasks", "3"}, true, v));
    EXPECT_EQ(v, "three");
    // Writing does not read the old value first, so a damaged entry can be replaced.
    ASSERT_TRUE(store_->Put({"tasks", "2"}, Json("fixed"), Duration::zero(), false));
    ASSERT_TRUE(store_->Get({"tasks", "2"}, false, v));
    EXPECT_EQ(v, "fixed");
  }
}

// Envelopes in another valid JSON layout read the same as the store's own; invalid ones fail.
TEST_F(StoreTest, EnvelopeLayouts) {
  const std::string data = Base64Encode(std::string_view("\"v\""));
  struct Case {
    const char* name;
    std::string stored;
    const char* want;  // value text, or "!" for a parse error, "expired" for kValueExpired
  };
  const Case cases[] = {
      {"Own", fmt::format(R"({{"created_at":5,"expires_at":0,"data":"{}"}})", data), "\"v\""},
      {"SpacedReordered",
       fmt::format(R"({{ "data" : "{}", "expires_at" : 0, "created_at" : 5 }})", data), "\"v\""},
      {"KeysInOtherCase", fmt::format(R"({{"CREATED_AT":5,"Expires_At":5,"data":"{}"}})", data),
       "expired"},
      {"NoExpiry", fmt::format(R"({{"data":"{}"}})", data), "\"v\""},
      {"EscapedData", R"({"created_at":5,"expires_at":0,"data":"InZ2Ig\u003d\u003d"})", "\"vv\""},
      {"LeadingZero", fmt::format(R"({{"created_at":05,"expires_at":0,"data":"{}"}})", data), "!"},
      {"Trailing", fmt::format(R"({{"created_at":5,"expires_at":0,"data":"{}"}}x)", data), "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    // Puts an ordinary entry in place first; its value is then swapped for the layout under test
    // while the store is closed.
    ASSERT_TRUE(store_->Put({"b", "k"}, Json(0), Duration::zero(), false));
    CloseStore();
    RawDb(path_).SetValue("b", "k", c.stored);
    Reopen();
    auto got = store_->GetBytes({"b", "k"}, false);
    if (std::string_view(c.want) == "!") {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find("parse error"), std::string::npos) << got.error().Text();
    } else if (std::string_view(c.want) == "expired") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kValueExpired));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Each bucket gets the same three entries, so any difference after the sweep comes from the bucket
// list and not from the data.
TEST_F(StoreTest, SweepRemovesExpiredFromListedBucketsOnly) {
  for (const char* bucket : {"sessions", "tasks", "apps"}) {
    ASSERT_TRUE(store_->Put({bucket, "old"}, Json(1), seconds(10), false));
    ASSERT_TRUE(store_->Put({bucket, "new"}, Json(1), seconds(100), false));
    ASSERT_TRUE(store_->Put({bucket, "forever"}, Json(1), Duration::zero(), false));
  }
  // One second past the expiry of "old", set at 10; at 10 itself the entry would still count as
  // live.
  clock_.Advance(seconds(11));
  ASSERT_TRUE(store_->CleanupExpired());
  const std::vector<std::string> kept{"forever", "new"};
  EXPECT_EQ(store_->GetKeys("sessions").value(), kept);
  EXPECT_EQ(store_->GetKeys("tasks").value(), kept);
  // "apps" is not among the buckets named for sweeping, so its expired entry stays.
  EXPECT_EQ(store_->GetKeys("apps").value(), (std::vector<std::string>{"forever", "new", "old"}));
  EXPECT_TRUE(store_->GetBytes({"sessions", "old"}, false).error().Is(kKeyNotFound));

  // With no bucket named, every bucket is swept.
  Reopen(Options(), {});
  // The same store file is now opened with an empty list, and the entry spared before is removed.
  ASSERT_TRUE(store_->CleanupExpired());
  EXPECT_EQ(store_->GetKeys("apps").value(), kept);
}

// A listed bucket that does not exist yet is no error for the sweep, so it can run on a new store.
TEST_F(StoreTest, SweepWithMissingBucketsDoesNothing) {
  ASSERT_TRUE(store_->CleanupExpired());
  EXPECT_TRUE(store_->GetKeys("sessions").error().Is(kBucketNotFound)) << "no bucket is created";
}

TEST_F(StoreTest, SweepSparesEntriesRewrittenAfterItsScan) {
  auto options = Options();
  // Runs between the sweep's search for expired entries and their deletion. Its writes succeed
  // there, so the sweep cannot be holding the store at that moment.
  options.after_sweep_scan = [&] {
    ASSERT_TRUE(store_->Put({"sessions", "renewed"}, Json(2), seconds(1800), false));
    ASSERT_TRUE(store_->Put({"sessions", "made_permanent"}, Json(2), Duration::zero(), false));
  };
  Reopen(options);
  // All three have expired when the sweep scans them. Two are then rewritten by the hook, and
  // deleting by the scanned keys alone would lose those new values.
  for (const char* k : {"renewed", "made_permanent", "stale"})
    ASSERT_TRUE(store_->Put({"sessions", k}, Json(1), seconds(1), false));
  clock_.Advance(seconds(2));

  ASSERT_TRUE(store_->CleanupExpired());
  EXPECT_EQ(store_->GetKeys("sessions").value(),
            (std::vector<std::string>{"made_permanent", "renewed"}));
  Json v;
  ASSERT_TRUE(store_->Get({"sessions", "renewed"}, false, v));
  // The surviving entry is the rewritten one, not the old value left in place.
  EXPECT_EQ(v, 2);
}

// The only test here that relies on the background sweeper. The period is real time, while the
// entry expires by the fake clock.
TEST_F(StoreTest, SweeperRunsEveryPeriod) {
  auto options = Options();
  options.sweep_period = milliseconds(5);
  Reopen(options);
  ASSERT_TRUE(store_->Put({"tasks", "t"}, Json(1), seconds(1), false));
  ASSERT_TRUE(store_->Put({"tasks", "keep"}, Json(1), Duration::zero(), false));
  clock_.Advance(seconds(2));

  // Polls instead of sleeping for a fixed time: it ends as soon as the sweep has worked and allows
  // 20 seconds on a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (store_->GetKeys("tasks").value().size() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(store_->GetKeys("tasks").value(), std::vector<std::string>{"keep"});
  EXPECT_TRUE(store_->Close()) << "closing stops the sweeper";
}

// A transaction keeps all of its writes or none, whether its body succeeds, returns an error or
// throws. The first and last parts use it as a queue: add at the end, take from the front.
TEST_F(StoreTest, UpdateCommitsTogetherOrNotAtAll) {
  // Allocate the next number and write under it, in one transaction.
  auto allocate = [&](const std::string& payload) {
    return store_->Update([&](ITransaction& tx) -> Status {
      int64_t next = 1;
      // On the first call the bucket is missing, GetKeys fails and the number stays 1. The last
      // key is the highest number only while all have the same number of digits, as here; "10"
      // would sort before "9".
      if (auto keys = tx.GetKeys("pending"); keys && !keys->empty())
        next = std::stoll(keys->back()) + 1;
      return tx.Put({"pending", std::to_string(next)}, Json(payload), Duration::zero(), false);
    });
  };
  ASSERT_TRUE(allocate("a"));
  ASSERT_TRUE(allocate("b"));
  EXPECT_EQ(store_->GetKeys("pending").value(), (std::vector<std::string>{"1", "2"}));

  // A failing body leaves nothing behind, buckets included.
  auto st = store_->Update([&](ITransaction& tx) -> Status {
    // Three kinds of change are made before the failure: a new key, a new bucket and a deletion.
    // The checks afterwards cover the undoing of each.
    EXPECT_TRUE(tx.Put({"pending", "3"}, Json("c"), Duration::zero(), false));
    EXPECT_TRUE(tx.Put({"fresh", "x"}, Json("c"), Duration::zero(), false));
    EXPECT_TRUE(tx.Delete({"pending", "1"}));
    Json seen;
    EXPECT_TRUE(tx.Get({"pending", "3"}, false, seen)) << "a transaction reads its own writes";
    // The failed read is the body's result, so its error both undoes the transaction and reaches
    // the caller unchanged.
    return tx.Get({"pending", "missing"}, false, seen);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kKeyNotFound));
  EXPECT_EQ(store_->GetKeys("pending").value(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(store_->GetKeys("fresh").error().Is(kBucketNotFound));

  // So does one that throws; the store stays usable.
  EXPECT_THROW((void)store_->Update([&](ITransaction& tx) -> Status {
    (void)tx.Delete({"pending", "1"});
    // The deletion of "1" is undone before the exception reaches the caller, so both keys are
    // still listed.
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(store_->GetKeys("pending").value(), (std::vector<std::string>{"1", "2"}));

  // Take the oldest and delete it, in one transaction.
  Json oldest;
  // Reading and deleting in one transaction keeps two consumers from taking the same entry.
  ASSERT_TRUE(store_->Update([&](ITransaction& tx) -> Status {
    auto keys = tx.GetKeys("pending");
    if (!keys) return std::unexpected(keys.error());
    if (auto got = tx.Get({"pending", keys->front()}, false, oldest); !got) return got;
    return tx.Delete({"pending", keys->front()});
  }));
  EXPECT_EQ(oldest, "a");
  EXPECT_EQ(store_->GetKeys("pending").value(), std::vector<std::string>{"2"});
}

// The body must work through its transaction argument. A call on the store itself would wait for
// the transaction it is running in, so it is refused with an error of its own.
TEST_F(StoreTest, StoreCallsInsideUpdateFailInsteadOfDeadlocking) {
  auto st = store_->Update([&](ITransaction&) -> Status {
    return store_->Put({"b", "k"}, Json(1), Duration::zero(), false);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNestedTransaction));
  // The same write succeeds once the transaction has ended, so the refusal leaves no lock behind.
  EXPECT_TRUE(store_->Put({"b", "k"}, Json(1), Duration::zero(), false));
}

// After closing, reads and writes return an error that callers can tell apart from a missing
// bucket.
TEST_F(StoreTest, ClosedStoreRefusesOperations) {
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->Close()) << "a second close is harmless";
  EXPECT_TRUE(store_->GetKeys("b").error().Is(kDatabaseNotOpen));
  EXPECT_TRUE(store_->Put({"b", "k"}, Json(1), Duration::zero(), false).error().Is(kDatabaseNotOpen));
}

// One encrypted and one plain entry must come back from the file unchanged; the key is given again
// because the encrypted one cannot be opened without it.
TEST_F(StoreTest, ValuesSurviveReopen) {
  store_->SetSecretKey("pq3Zt8vw");
  ASSERT_TRUE(store_->Put({"common", "auid"}, std::string("A1"), Duration::zero(), true));
  ASSERT_TRUE(store_->Put({"apps", "a1"}, Json{{"id", "a1"}}, Duration::zero(), false));
  Reopen();
  store_->SetSecretKey("pq3Zt8vw");
  EXPECT_EQ(store_->GetBytes({"common", "auid"}, true).value(), "\"A1\"");
  EXPECT_EQ(store_->GetBytes({"apps", "a1"}, false).value(), R"({"id":"a1"})");
}

TEST(StoreFile, CreatedOwnerOnly) {
  testing::TempDir dir;
  // With no mask in force, the permissions come from what the store itself asks for. The old mask
  // is restored before the first assertion, which could leave the test early.
  const mode_t old = umask(0);
  StorageOptions options;
  options.sweep_period = Duration::zero();
  auto store = SqliteStorage::Open(dir.File("storage.db"), {}, options);
  umask(old);
  ASSERT_TRUE(store) << store.error().Text();
  // A write makes sure the write-ahead log exists beside the database, as it holds stored values
  // too and must be just as private.
  ASSERT_TRUE((*store)->Put({"b", "k"}, Json(1), Duration::zero(), false));
  for (const char* name : {"storage.db", "storage.db-wal"}) {
    struct stat st{};
    ASSERT_EQ(stat(dir.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(StoreFile, OpenFailuresAreReported) {
  testing::TempDir dir;
  StorageOptions options;
  options.sweep_period = Duration::zero();
  // Missing parent directories are an error; opening does not create them.
  EXPECT_FALSE(SqliteStorage::Open(dir.File("no/such/dir/storage.db"), {}, options));

  // A file that is not a database is left as it is.
  const std::string path = dir.File("garbage.db");
  {
    // The temporary stream closes at the end of the statement, so all 8192 bytes are in the file
    // before it is opened.
    std::ofstream(path) << std::string(8192, 'g');
  }
  EXPECT_FALSE(SqliteStorage::Open(path, {}, options));
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(8192, 'g'));
}

// The lock also works between two stores in one process. The short limit keeps the test quick, as
// the second opening has to wait it out before failing.
TEST(StoreFile, SecondOpenInTheSameProcessTimesOut) {
  testing::TempDir dir;
  StorageOptions options;
  options.sweep_period = Duration::zero();
  options.lock_timeout = milliseconds(50);
  auto first = SqliteStorage::Open(dir.File("storage.db"), {}, options);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Put({"b", "k"}, Json(1), Duration::zero(), false));
  auto second = SqliteStorage::Open(dir.File("storage.db"), {}, options);
  ASSERT_FALSE(second);
  // No process id appears in this text, as the holder is this same process.
  EXPECT_EQ(second.error().Text(),
            "хранилище " + dir.File("storage.db") + " занято другим процессом: timeout");
  EXPECT_TRUE(second.error().Is(kTimeout));
  EXPECT_TRUE((*first)->GetBytes({"b", "k"}, false)) << "the holder is undisturbed";
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(SqliteStorage::Open(dir.File("storage.db"), {}, options)) << "free after close";
}

}  // namespace
}  // namespace zel::storage
