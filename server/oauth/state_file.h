// The gate's state file: what a client needs to stay signed in across a
// restart (registered clients, refresh tokens with their families, rotated
// tokens, live access tokens), tokens only as digests, bound to the
// passphrase and sealed with a MAC under a key derived from it.
//
//   brisklet gate state
//   version 1
//   salt <32 hex>
//   check <64 hex>      keyed check of the passphrase
//   {...}               the stores, one line of JSON
//   seal <64 hex>       HMAC-SHA256 of every byte above
//
// The account that runs the tools can read and replace the file, but holds
// neither the passphrase nor the keys derived from it: it can destroy the
// state, never forge or extend it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/gate.h"

namespace brisk::oauth {

constexpr int STATE_FILE_VERSION = 1;
constexpr const char* STATE_FILE_NAME = "gate-state";
// A larger file was not written by this server (the stores are bounded well
// below it) and is not read.
constexpr std::size_t MAX_STATE_FILE_BYTES = 64 * 1024 * 1024;
// Derivation of the keys from the passphrase: slow enough that the check
// in a readable file is no cheap oracle for a short hand-chosen passphrase.
constexpr int STATE_KEY_ITERATIONS = 100'000;

// The two keys of one state file, made from the passphrase and the file's
// salt.
class StateKeys {
 public:
  StateKeys(std::string_view passphrase, std::string salt);
  // A fresh random salt.
  static StateKeys fresh(std::string_view passphrase);

  const std::string& salt() const { return salt_; }
  const std::string& check() const { return check_; }
  std::string seal(std::string_view bytes) const;

 private:
  std::string salt_;
  std::string check_;     // hex, written into the file
  std::string sealKey_;  // never written anywhere
};

// The stores as the file keeps them: one line of JSON. Codes, the failure
// counter and the lock are left out, and so are access tokens already
// expired. Clients known by a metadata document are kept with the rest (their
// refresh requests name them); the document itself is fetched again when
// the client next comes to the consent page.
std::string encodeStores(const GateState& state, std::int64_t now);

// The same in two steps, so that a large state never holds the connection
// loop: on the loop, the texts of the entries in file order (each record
// keeps its own text, made once at its first save, so a snapshot costs one
// pointer per entry); anywhere else, the one line they make.
struct StoresSnapshot {
  std::vector<std::shared_ptr<const std::string>> clients, refresh, rotated, access;
};
StoresSnapshot snapshotStores(const GateState& state, std::int64_t now);
std::string joinStores(const StoresSnapshot& snapshot);

// The whole file around an encoded line; throws std::length_error rather
// than make a file larger than MAX_STATE_FILE_BYTES, which no reader takes.
std::string sealStateFile(const StateKeys& keys, std::string_view stores);

struct DecodedState {
  enum class Outcome {
    Restored,         // `state` holds what the file kept
    OtherPassphrase,  // the file was made under another passphrase: start empty, replace it
    SetAside,         // unusable: `why` says how; keep it for the user, start empty
  };
  Outcome outcome = Outcome::SetAside;
  std::string why;
  std::unique_ptr<GateState> state;
  std::optional<StateKeys> keys;  // for Restored: the keys to keep sealing with
};

// Reads a state file's bytes. Nothing after a failed check is parsed;
// entries past the store bounds give way as the bounds decide (oldest
// first); access tokens expired at `now` are dropped.
DecodedState decodeStateFile(std::string_view bytes, std::string_view passphrase, std::int64_t now);

}  // namespace brisk::oauth
