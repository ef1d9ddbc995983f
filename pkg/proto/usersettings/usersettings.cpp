/*
 * Turns the settings record into its file and back, and checks and normalises it in between. On
 * the way out a proxy password is sealed with AES-GCM in a copy of the record; on the way in the
 * JSON is parsed, an older key is renamed, the record is decoded and the password is opened.
 * Reading applies no defaults and checks no ranges, so Validate has to follow it. Validate takes
 * the clock and the processor count as an argument, which makes its result depend on its inputs
 * alone.
 */
#include "pkg/proto/usersettings/usersettings.h"
#include "pkg/encode/base64/base64.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/proto/plainjson/plainjson.h"

namespace qorsa::usersettings {

namespace {

using namespace std::chrono_literals;

constexpr auto kMinScanInterval = 2min;
constexpr auto kMinWebhookPostInterval = 10min;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The key's length alone selects the AES variant. Null tells Seal and Open that the key has no AES
// size.
const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Lays out nonce, cipher text and tag in one buffer, then encodes it. GCM does not pad, so the
// cipher text is as long as the password: 11 bytes give 12 + 11 + 16 = 39 bytes, or 52 Base64
// characters.
Result<std::string> Seal(std::string_view plain, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return errors::Fail(errors::Errorf("settings: password key has {} bytes", key.size()));
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // The nonce must be new for each sealing: GCM loses both secrecy and authenticity when a nonce
  // repeats under one key.
  if (RAND_bytes(bytes, kNonceSize) != 1) return errors::Fail(errors::New("settings: no random nonce"));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the tag exists only after EncryptFinal. The nonce length is not set because
  // 12 bytes is GCM's default.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + plain.size()) != 1) {
    return errors::Fail(errors::New("settings: cannot encrypt the proxy password"));
  }
  return base64::Encode(out);
}

// The password sealed in stored, or none with why it did not open in *why.
std::optional<std::string> Open(const std::string& stored, std::span<const uint8_t> key, std::string* why) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) {
    *why = "no usable key";
    return std::nullopt;
  }
  auto raw = stored.empty() ? std::nullopt : base64::Decode(stored);
  // This check must come before n is computed below, or the unsigned subtraction would wrap.
  // Exactly 28 bytes pass and stand for an empty text.
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    *why = "ciphertext too short";
    return std::nullopt;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const size_t n = raw->size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // DecryptUpdate writes text that is not yet verified. The tag must be set before DecryptFinal,
  // which compares it, and plain is handed out only when that succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes + kNonceSize + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    *why = "message authentication failed";
    return std::nullopt;
  }
  return plain;
}

}  // namespace

settings::UserSettings DefaultUser() {
  settings::UserSettings u;
  u.set_scaninterval(std::string(kDefaultScanInterval));
  u.set_webhookpostinterval(std::string(kDefaultWebhookPostInterval));
  u.set_checksumrate(kDefaultChecksumRate);
  u.set_maxdownloads(kDefaultMaxTransfers);
  u.set_maxuploads(kDefaultMaxTransfers);
  u.set_maxchecksumthreads(kDefaultMaxChecksumThreads);
  u.set_backupschedulemode(settings::Interval);
  // True here, but a file without this key reads as false, since reading does not start from these
  // defaults.
  u.set_overrideautoproxy(true);
  u.set_timeformat(std::string(kDefaultTimeFormat));
  return u;
}

settings::Settings Default() {
  settings::Settings s;
  *s.mutable_user() = DefaultUser();
  s.mutable_sync();
  s.set_diagnosticupload(settings::Full);
  return s;
}

Environment CurrentEnvironment() {
  Environment env;
  env.now_unix = static_cast<int64_t>(std::time(nullptr));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; one processor is assumed then, which limits checksum threads to
  // one.
  env.processors = n > 0 ? static_cast<int>(n) : 1;
  return env;
}

Error Validate(settings::Settings* s, const Environment& env) {
  // Done before the check for the user, so even a record refused for a missing User leaves with a
  // Sync.
  if (!s->has_sync()) s->mutable_sync();
  if (!s->has_user()) return errors::New("settings record has no user settings");
  settings::UserSettings* u = s->mutable_user();
  Error first;
  // Keeps the first refusal and drops later ones, so the remaining rules still run and the caller
  // sees the earliest problem.
  auto refuse = [&first](Error err) {
    if (!first) first = std::move(err);
  };

  std::chrono::nanoseconds scan{};
  if (auto d = datetime::ParseDuration(u->scaninterval()); !d) {
    if (u->backupschedulemode() == settings::Interval) {
      refuse(d.error());
    } else {
      // The text is replaced, but an unreadable interval asked for none: the mode falls to events.
      u->set_scaninterval(std::string(kDefaultScanInterval));
      // Zero is what turns mode Unknown into Events further down. The replaced text says 1h0m0s,
      // but scan does not follow it.
      scan = 0ns;
    }
  } else {
    scan = *d;
    // Applies in each schedule mode. Zero is let through: 0s passes, 1m59.999s is refused, 2m
    // passes.
    if (scan < 0ns || (scan > 0ns && scan < kMinScanInterval)) {
      refuse(errors::New("Scan interval cannot be negative or below 2m. Set to 0 to use file system events "
                         "instead of regular scan intervals"));
    } else {
      u->set_scaninterval(datetime::DurationString(scan));
    }
  }

  if (auto d = datetime::ParseDuration(u->webhookpostinterval()); !d) {
    u->set_webhookpostinterval(std::string(kDefaultWebhookPostInterval));
  } else if (*d < kMinWebhookPostInterval) {
    u->set_webhookpostinterval(std::string(kDefaultWebhookPostInterval));
    refuse(errors::New("Webhook status post interval cannot be negative or below 10m"));
  } else {
    u->set_webhookpostinterval(datetime::DurationString(*d));
  }

  u->set_maxdownloads(std::clamp<int64_t>(u->maxdownloads(), 1, kMaxTransfers));
  u->set_maxuploads(std::clamp<int64_t>(u->maxuploads(), 1, kMaxTransfers));
  // The inner max keeps the upper bound at 1 or more, as std::clamp needs: 4 processors allow 3
  // threads, 1 processor gives max(1, 0) = 1.
  u->set_maxchecksumthreads(std::clamp<int64_t>(u->maxchecksumthreads(), 1, std::max(1, env.processors - 1)));

  // A resume time of 0 means a pause without an end and is kept. A time equal to now has passed.
  // Without a pause, an old resume time is left alone.
  if (u->paused() && u->resumeatunix() != 0 && u->resumeatunix() <= env.now_unix) {
    u->set_paused(false);
    u->set_resumeatunix(0);
  }

  auto* slots = u->mutable_backupscheduledscans();
  // Tuples compare field by field, so weekday decides before hour, and hour before minute. Equal
  // slots keep their order.
  std::stable_sort(slots->begin(), slots->end(), [](const settings::ScheduledScan& a, const settings::ScheduledScan& b) {
    return std::tuple(a.weekday(), a.hour(), a.minute()) < std::tuple(b.weekday(), b.hour(), b.minute());
  });

  if (u->timeformat().empty()) u->set_timeformat(std::string(kDefaultTimeFormat));

  if (u->backupschedulemode() == settings::Unknown) {
    u->set_backupschedulemode(scan == 0ns ? settings::Events : settings::Interval);
  }
  return first;
}

settings::Settings Copy(const settings::Settings& s) {
  settings::Settings c(s);
  if (!c.has_sync()) c.mutable_sync();
  return c;
}

// Works on a copy, so the caller's record keeps its readable password. An empty password is not
// sealed, so such a record can be written with a key of any length.
Result<std::string> MarshalStored(const settings::Settings& s, std::span<const uint8_t> key) {
  settings::Settings stored(s);
  if (stored.has_user() && stored.user().has_manualproxysettings() &&
      !stored.user().manualproxysettings().password().empty()) {
    auto sealed = Seal(stored.user().manualproxysettings().password(), key);
    if (!sealed) return errors::Fail(sealed.error());
    stored.mutable_user()->mutable_manualproxysettings()->set_password(*sealed);
  }
  return plainjson::MarshalIndent(stored, "", " ");
}

Error UnmarshalStored(std::string_view data, std::span<const uint8_t> key, settings::Settings* s) {
  plainjson::Json doc;
  try {
    doc = plainjson::Json::parse(data.begin(), data.end());
  } catch (const plainjson::Json::exception& e) {
    // A text that does not parse leaves an empty record with a Sync, not the previous contents of
    // s.
    s->Clear();
    s->mutable_sync();
    return errors::Errorf("settings: {}", e.what());
  }
  // Older files name CaptureScreenshots this way; a newer key present as well wins.
  if (doc.is_object()) {
    for (auto& [name, user] : doc.items()) {
      if (name != "User" || !user.is_object()) continue;
      auto old = user.find("CaptureAndShareScreenshots");
      if (old != user.end() && !user.contains("CaptureScreenshots")) {
        // The value is copied out first because erase ends the life of what old points to.
        plainjson::Json value = *old;
        user.erase(old);
        user["CaptureScreenshots"] = std::move(value);
      }
    }
  }
  // A decoding error is held back until the end, so the Sync and the password are still dealt with
  // in what was read.
  Error err = plainjson::Decode(doc, s);
  if (!s->has_sync()) s->mutable_sync();
  if (s->has_user() && s->user().has_manualproxysettings()) {
    auto* proxy = s->mutable_user()->mutable_manualproxysettings();
    // Text that is no Base64 is a password written in the clear; without a key the caller has
    // said why. Either way the password stays as it was.
    if (!proxy->password().empty() && !key.empty() && base64::Decode(proxy->password())) {
      std::string why;
      // A password that does not open is no error for the caller: the stored text stays in the
      // record and the reason goes to the log.
      if (auto plain = Open(proxy->password(), key, &why)) proxy->set_password(*plain);
      else log::Printf("decrypt failed: {}", why);
    }
  }
  return err;
}

}  // namespace qorsa::usersettings
