#include "oauth/state_file.h"

#include <boost/json/parse.hpp>

#include <charconv>
#include <initializer_list>
#include <stdexcept>

#include "base/crypto.h"

namespace brisk::oauth {
namespace json = boost::json;

namespace {

constexpr std::string_view kMagic = "brisklet gate state\n";

bool isHex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A JSON string, written by hand: a full state is a few megabytes, saved
// on the connection loop's thread. Bytes that are not valid UTF-8 pass as
// they are (the reader allows them), so every text comes back unchanged.
void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// An entry of texts: ["a","b",...].
void appendEntry(std::string& out, std::initializer_list<std::string_view> texts) {
  out += '[';
  bool first = true;
  for (auto t : texts) {
    if (!first) out += ',';
    first = false;
    appendString(out, t);
  }
  out += ']';
}

}  // namespace

StateKeys::StateKeys(std::string_view passphrase, std::string salt) : salt_(std::move(salt)) {
  auto master = crypto::pbkdf2Sha256(passphrase, salt_, STATE_KEY_ITERATIONS);
  std::string_view key(reinterpret_cast<const char*>(master.data()), master.size());
  // Two keys from one derivation: what the file shows (the check) never
  // reveals what seals it.
  check_ = crypto::hmacSha256Hex(key, "brisklet gate state: passphrase check");
  sealKey_ = crypto::hmacSha256Hex(key, "brisklet gate state: seal");
}

StateKeys StateKeys::fresh(std::string_view passphrase) { return StateKeys(passphrase, crypto::randomHex(16)); }

std::string StateKeys::seal(std::string_view bytes) const { return crypto::hmacSha256Hex(sealKey_, bytes); }

namespace {

std::shared_ptr<const std::string> encodeClient(const ClientRecord& c) {
  std::string out;
  out.reserve(chargedBytes(c));
  out += "{\"client_id\":";
  appendString(out, c.client_id);
  out += ",\"client_name\":";
  appendString(out, c.client_name);
  out += ",\"redirect_uris\":[";
  for (std::size_t i = 0; i < c.redirect_uris.size(); ++i) {
    if (i) out += ',';
    const json::value& uri = c.redirect_uris[i];
    appendString(out, uri.is_string() ? std::string_view(uri.get_string()) : std::string_view());
  }
  out += ']';
  if (!c.application_type.empty()) {
    out += ",\"application_type\":";
    appendString(out, c.application_type);
  }
  if (c.document) {
    out += ",\"document\":{\"host\":";
    appendString(out, c.document->host);
    out += c.document->localRedirectsOnly ? ",\"local_redirects_only\":true}" : ",\"local_redirects_only\":false}";
  }
  if (c.approvedAt) out += ",\"approved_at\":" + std::to_string(c.approvedAt);
  if (c.lastUsedAt) out += ",\"last_used_at\":" + std::to_string(c.lastUsedAt);
  out += '}';
  return std::make_shared<const std::string>(std::move(out));
}

std::shared_ptr<const std::string> encodeAccess(const std::string& key, const AccessRecord& a) {
  // [digest, client, audience, scope, expiry, family]
  std::string out = "[";
  for (std::string_view t : {std::string_view(key), std::string_view(a.client_id), std::string_view(a.aud),
                             std::string_view(a.scope)}) {
    appendString(out, t);
    out += ',';
  }
  out += std::to_string(a.expiresAt);
  out += ',';
  appendString(out, a.family);
  out += ']';
  return std::make_shared<const std::string>(std::move(out));
}

std::shared_ptr<const std::string> encodeEntry(std::initializer_list<std::string_view> texts) {
  std::string out;
  appendEntry(out, texts);
  return std::make_shared<const std::string>(std::move(out));
}

// The record's cached text, made now if it has none yet.
template <typename Record, typename Make>
const std::shared_ptr<const std::string>& cached(const Record& record, Make make) {
  if (!record.encoded) record.encoded = make();
  return record.encoded;
}

}  // namespace

StoresSnapshot snapshotStores(const GateState& state, std::int64_t now) {
  StoresSnapshot snap;
  // Only clients with a grant: the pool of the others is not kept, so no
  // stranger's registration grows the file or costs a save.
  const auto kept = state.clientsToKeep(now);
  snap.clients.reserve(kept.size());
  for (const ClientRecord* c : kept) {
    snap.clients.push_back(cached(*c, [&] { return encodeClient(*c); }));
  }
  snap.refresh.reserve(state.refresh.size());
  for (const auto& key : state.refreshOrder()) {
    auto it = state.refresh.find(key);
    if (it == state.refresh.end()) continue;
    const RefreshRecord& r = it->second;
    snap.refresh.push_back(cached(r, [&] { return encodeEntry({key, r.client_id, r.aud, r.scope, r.family}); }));
  }
  snap.rotated.reserve(state.rotated.size());
  for (const auto& key : state.rotatedOrder()) {
    auto it = state.rotated.find(key);
    if (it == state.rotated.end()) continue;
    const auto& r = it->second;
    snap.rotated.push_back(cached(r, [&] { return encodeEntry({key, r.family, r.client_id}); }));
  }
  snap.access.reserve(state.access.size());
  for (const auto& [key, a] : state.access) {
    if (isExpired(a.expiresAt, now)) continue;
    snap.access.push_back(cached(a, [&] { return encodeAccess(key, a); }));
  }
  return snap;
}

std::string joinStores(const StoresSnapshot& snap) {
  std::size_t size = 64;
  for (const auto* part : {&snap.clients, &snap.refresh, &snap.rotated, &snap.access})
    for (const auto& text : *part) size += text->size() + 1;
  std::string out;
  out.reserve(size);
  auto list = [&out](std::string_view name, const std::vector<std::shared_ptr<const std::string>>& texts) {
    out += '"';
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ',';
      out += *texts[i];
    }
    out += ']';
  };
  out += '{';
  list("clients", snap.clients);
  out += ',';
  list("refresh", snap.refresh);
  out += ',';
  list("rotated", snap.rotated);
  out += ',';
  list("access", snap.access);
  out += '}';
  return out;
}

std::string encodeStores(const GateState& state, std::int64_t now) { return joinStores(snapshotStores(state, now)); }

std::string sealStateFile(const StateKeys& keys, std::string_view stores) {
  std::string out(kMagic);
  out += "version " + std::to_string(STATE_FILE_VERSION) + "\n";
  out += "salt " + keys.salt() + "\n";
  out += "check " + keys.check() + "\n";
  out += stores;
  out += '\n';
  out += "seal " + keys.seal(out) + "\n";
  // Never a file the next start would set aside as too large.
  if (out.size() > MAX_STATE_FILE_BYTES)
    throw std::length_error("the state would take " + std::to_string(out.size()) + " bytes, more than the " +
                            std::to_string(MAX_STATE_FILE_BYTES) + " a state file may hold");
  return out;
}

namespace {

// Reads the next line (without its line feed) from `rest`; nothing when no
// complete line is left.
std::optional<std::string_view> nextLine(std::string_view& rest) {
  auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// The value of the next line if it reads "<name> <value>"; empty otherwise.
std::string_view nextField(std::string_view& rest, std::string_view name) {
  auto line = nextLine(rest);
  if (!line || line->size() <= name.size() || line->substr(0, name.size()) != name || (*line)[name.size()] != ' ')
    return {};
  return line->substr(name.size() + 1);
}

// Thrown while reading the stores: the file is set aside with this reason.
struct Malformed {
  std::string why;
};

const json::array& arrayOf(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (!v || !v->is_array()) throw Malformed{"no list \"" + std::string(name) + "\""};
  return v->get_array();
}

std::string text(const json::value& v) {
  if (!v.is_string()) throw Malformed{"a text field holds something else"};
  return std::string(v.get_string());
}

std::string digestAt(const json::array& entry) {
  std::string key = text(entry.at(0));
  if (!isHex(key, 64)) throw Malformed{"a token digest is not 64 hex characters"};
  return key;
}

const json::array& entryOf(const json::value& v, std::size_t fields) {
  if (!v.is_array() || v.get_array().size() != fields) throw Malformed{"an entry has the wrong shape"};
  return v.get_array();
}

void readStores(std::string_view line, GateState& state, std::int64_t now) {
  boost::system::error_code ec;
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // texts are kept byte for byte, as they came
  json::value doc = json::parse(line, ec, {}, options);
  if (ec || !doc.is_object()) throw Malformed{"the stores are not a JSON object"};
  const json::object& o = doc.get_object();

  for (const auto& v : arrayOf(o, "clients")) {
    if (!v.is_object()) throw Malformed{"a client is not an object"};
    const json::object& c = v.get_object();
    ClientRecord record;
    record.client_id = text(c.contains("client_id") ? c.at("client_id") : json::value());
    record.client_name = text(c.contains("client_name") ? c.at("client_name") : json::value());
    const json::value* uris = c.if_contains("redirect_uris");
    if (record.client_id.empty() || !uris || !uris->is_array() || uris->get_array().empty() ||
        uris->get_array().size() > MAX_REDIRECT_URIS)
      throw Malformed{"a client record is incomplete"};
    for (const auto& uri : uris->get_array())
      if (!uri.is_string()) throw Malformed{"a redirect URI is not a text"};
    record.redirect_uris = uris->get_array();
    if (const json::value* type = c.if_contains("application_type")) record.application_type = text(*type);
    if (const json::value* doc = c.if_contains("document")) {
      const json::value* host = doc->is_object() ? doc->get_object().if_contains("host") : nullptr;
      const json::value* local = doc->is_object() ? doc->get_object().if_contains("local_redirects_only") : nullptr;
      if (!host || !local || !local->is_bool()) throw Malformed{"a client's document is incomplete"};
      record.document = DocumentIdentity{text(*host), local->get_bool()};
    }
    for (auto [name, field] : {std::pair{"approved_at", &record.approvedAt}, std::pair{"last_used_at", &record.lastUsedAt}})
      if (const json::value* t = c.if_contains(name)) {
        if (!t->is_int64()) throw Malformed{"a time is not a whole number"};
        *field = t->get_int64();
      }
    state.addClient(std::move(record), now);
  }
  for (const auto& v : arrayOf(o, "refresh")) {
    const json::array& e = entryOf(v, 5);
    state.addRefresh(digestAt(e), RefreshRecord{text(e[1]), text(e[2]), text(e[3]), text(e[4])});
  }
  for (const auto& v : arrayOf(o, "rotated")) {
    const json::array& e = entryOf(v, 3);
    state.markRotated(digestAt(e), GateState::Rotated{text(e[1]), text(e[2])});
  }
  for (const auto& v : arrayOf(o, "access")) {
    const json::array& e = entryOf(v, 6);
    if (!e[4].is_int64()) throw Malformed{"an expiry is not a whole number"};
    AccessRecord record{text(e[1]), text(e[2]), text(e[3]), e[4].get_int64(), text(e[5])};
    if (isExpired(record.expiresAt, now)) continue;
    state.access[digestAt(e)] = std::move(record);
  }
  state.settleClients(now);  // clients with a grant back among the holders
}

DecodedState setAside(std::string why) {
  DecodedState d;
  d.outcome = DecodedState::Outcome::SetAside;
  d.why = std::move(why);
  return d;
}

}  // namespace

DecodedState decodeStateFile(std::string_view bytes, std::string_view passphrase, std::int64_t now) {
  if (bytes.empty()) return setAside("it is empty");
  if (bytes.size() > MAX_STATE_FILE_BYTES) return setAside("it is larger than any state this server writes");
  if (bytes.substr(0, kMagic.size()) != kMagic) return setAside("it is not a state file of this server");
  std::string_view rest = bytes.substr(kMagic.size());

  std::string_view number = nextField(rest, "version");
  int v = 0;
  if (number.empty() || std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc() ||
      std::to_string(v) != number)
    return setAside("its version line is missing or unreadable");
  if (v != STATE_FILE_VERSION) return setAside("it has version " + std::to_string(v) + ", which this server does not read");

  std::string_view salt = nextField(rest, "salt");
  std::string_view check = nextField(rest, "check");
  if (!isHex(salt, 32) || !isHex(check, 64)) return setAside("its header is cut short or altered");

  StateKeys keys(passphrase, std::string(salt));
  if (!crypto::safeEqual(keys.check(), check)) {
    DecodedState d;
    d.outcome = DecodedState::Outcome::OtherPassphrase;
    return d;
  }

  auto stores = nextLine(rest);
  const std::size_t sealedSize = bytes.size() - rest.size();
  std::string_view seal = stores ? nextField(rest, "seal") : std::string_view();
  if (seal.empty() || !rest.empty()) return setAside("it is cut short or unsealed");
  if (!crypto::safeEqual(keys.seal(bytes.substr(0, sealedSize)), seal))
    return setAside("its seal does not match: it was altered");

  auto state = std::make_unique<GateState>();
  try {
    readStores(*stores, *state, now);
  } catch (const Malformed& m) {
    return setAside("its stores are unreadable (" + m.why + ")");
  } catch (const std::exception& e) {
    return setAside(std::string("its stores are unreadable (") + e.what() + ")");
  }
  DecodedState d;
  d.outcome = DecodedState::Outcome::Restored;
  d.state = std::move(state);
  d.keys.emplace(std::move(keys));
  return d;
}

}  // namespace brisk::oauth
