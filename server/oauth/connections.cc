#include "oauth/connections.h"

#include <algorithm>
#include <iostream>
#include <map>

#include "base/log_text.h"
#include "oauth/state_folder.h"

namespace brisk::oauth {

std::vector<Connection> connections(Gate& gate) {
  GateState& state = gate.state();
  const std::int64_t now = gate.now();
  std::map<std::string, std::size_t> tokens;
  for (const auto& [key, r] : state.refresh) ++tokens[r.client_id];
  for (const auto& [key, a] : state.access)
    if (!isExpired(a.expiresAt, now)) ++tokens[a.client_id];
  std::vector<Connection> out;
  for (const auto& [id, count] : tokens) {
    auto client = state.clients.find(id);
    if (client == state.clients.end()) continue;
    const ClientRecord& c = client->second;
    out.push_back({c.client_id, c.client_name, c.document.has_value(), c.approvedAt, c.lastUsedAt, count});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Connection& a, const Connection& b) { return a.approvedAt > b.approvedAt; });
  return out;
}

boost::asio::awaitable<Ended> endConnection(Gate& gate, const std::string& clientId) {
  Ended ended;
  GateState& state = gate.state();
  if (!state.clients.contains(clientId)) co_return ended;
  const std::string who = callerName(state, clientId);
  ended.found = true;
  ended.liveTokens = state.endClient(clientId, gate.now());
  std::cout << "[oauth] ended " << who << " from the management page (" << ended.liveTokens << " valid token"
            << (ended.liveTokens == 1 ? "" : "s") << ")" << std::endl;
  // An end is never taken back: should the save fail, the client stays
  // ended in memory and the next save that succeeds writes it.
  if (StateFolder* folder = gate.stateFolder()) {
    ChangeSet changes;
    changes.lasting();
    ended.saveError = co_await folder->save(changes);
    if (ended.saveError)
      std::cout << "[oauth] could not save the end of " << who << " (" << text::forLog(*ended.saveError, 300)
                << "): it is ended now, and the next save that succeeds keeps it so" << std::endl;
  }
  co_return ended;
}

}  // namespace brisk::oauth
