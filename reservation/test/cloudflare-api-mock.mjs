// A stand-in for the parts of Cloudflare's API that the service uses, written from
// the API's documented request and answer shapes. It keeps tunnels and DNS records
// in memory, checks every request's method, path, headers and body, and records
// anything it does not expect in `unexpected` (answering it with an error), so a
// test can both fail a wrong call and prove that nothing else was asked.
//
// Plain JavaScript on the Fetch API, so that it runs inside workerd (the vitest
// suite) and in Node (the loopback server of the local runs) alike.

const TUNNEL_SERVICE = "http://localhost:8787";

function envelope(result, status = 200) {
  return new Response(JSON.stringify({ success: true, errors: [], messages: [], result }), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

function failure(status, code, message) {
  return new Response(JSON.stringify({ success: false, errors: [{ code, message }], messages: [], result: null }), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

function hex(bytes) {
  return [...crypto.getRandomValues(new Uint8Array(bytes))].map((b) => b.toString(16).padStart(2, "0")).join("");
}

function sameKeys(object, required, optional = []) {
  if (typeof object !== "object" || object === null || Array.isArray(object)) return false;
  const keys = Object.keys(object);
  return required.every((k) => keys.includes(k)) && keys.every((k) => required.includes(k) || optional.includes(k));
}

export class CloudflareApiMock {
  constructor({ base, token, accountId, zoneId, zoneName }) {
    this.base = base.replace(/\/+$/, "");
    this.token = token;
    this.accountId = accountId;
    this.zoneId = zoneId;
    this.zoneName = zoneName;
    this.reset();
  }

  reset() {
    this.tunnels = new Map();
    this.records = new Map();
    this.calls = [];
    this.unexpected = [];
    this.failures = new Map();
    // How a deleted tunnel answers, which the API does not fix: "404" (as if it never
    // was), or "shown" (still there with deleted_at set; a second delete is refused).
    this.deletedAnswer = "404";
    // A server that ignores the name filters of its lists and answers everything.
    this.ignoreListFilters = false;
    // Members whose value is null left out of tunnels, as the schema allows.
    this.omitNullTimes = false;
  }

  // The next `times` calls of an operation answer `status` with an API error.
  failOn(operation, status = 500, times = 1) {
    this.failures.set(operation, { status, times });
  }

  liveTunnels() {
    return [...this.tunnels.values()].filter((t) => t.deleted_at === null);
  }

  tokenOf(tunnelId) {
    const t = this.tunnels.get(tunnelId);
    return btoa(JSON.stringify({ a: this.accountId, t: t.id, s: t.secret }));
  }

  connect(tunnelId, at) {
    const t = this.tunnels.get(tunnelId);
    t.conns_active_at = at;
    t.conns_inactive_at = null;
  }

  disconnect(tunnelId, at) {
    this.tunnels.get(tunnelId).conns_inactive_at = at;
  }

  refuse(request, why) {
    this.unexpected.push(`${request.method} ${request.url}: ${why}`);
    return failure(400, 9999, `mock refused: ${why}`);
  }

  async handle(request) {
    const url = new URL(request.url);
    if (!request.url.startsWith(this.base + "/")) return this.refuse(request, "outside the API base");
    const path = url.pathname.slice(new URL(this.base).pathname.length);
    let body;
    if (request.method === "POST" || request.method === "PUT") {
      if ((request.headers.get("Content-Type") ?? "").split(";")[0] !== "application/json") {
        return this.refuse(request, "body without Content-Type application/json");
      }
      try {
        body = JSON.parse(await request.text());
      } catch {
        return this.refuse(request, "body is not JSON");
      }
    } else if (request.body !== null && (await request.text()) !== "") {
      return this.refuse(request, `${request.method} with a body`);
    }
    if (request.headers.get("Authorization") !== `Bearer ${this.token}`) {
      this.unexpected.push(`${request.method} ${path}: wrong Authorization header`);
      return failure(403, 10000, "Authentication error");
    }
    const route = this.route(request.method, path, url.searchParams);
    if (route === null) return this.refuse(request, "no such route");
    this.calls.push({ operation: route.operation, method: request.method, path, query: url.search, body });
    const planned = this.failures.get(route.operation);
    if (planned && planned.times > 0) {
      planned.times--;
      return failure(planned.status, 1000 + planned.status, "injected failure");
    }
    return route.run(body, request);
  }

  route(method, path, query) {
    const account = `/accounts/${this.accountId}`;
    const zone = `/zones/${this.zoneId}`;
    let m;
    if (method === "POST" && path === `${account}/cfd_tunnel`) {
      return { operation: "create_tunnel", run: (b, r) => this.createTunnel(b, r) };
    }
    if (method === "GET" && path === `${account}/cfd_tunnel`) {
      return { operation: "find_tunnels", run: (_b, r) => this.findTunnels(query, r) };
    }
    if ((m = new RegExp(`^${account}/cfd_tunnel/([0-9a-f-]{36})/configurations$`).exec(path)) && method === "PUT") {
      return { operation: "set_ingress", run: (b, r) => this.setIngress(m[1], b, r) };
    }
    if ((m = new RegExp(`^${account}/cfd_tunnel/([0-9a-f-]{36})/connections$`).exec(path)) && method === "DELETE") {
      return { operation: "clean_connections", run: () => this.withTunnel(m[1], (t) => this.cleanConnections(t)) };
    }
    if ((m = new RegExp(`^${account}/cfd_tunnel/([0-9a-f-]{36})/token$`).exec(path)) && method === "GET") {
      // A deleted tunnel's token, where it is still shown, serves nothing.
      const token = () => envelope(this.tokenOf(m[1]));
      return { operation: "get_token", run: () => this.withTunnel(m[1], token, token) };
    }
    if ((m = new RegExp(`^${account}/cfd_tunnel/([0-9a-f-]{36})$`).exec(path))) {
      if (method === "GET") {
        const show = (t) => envelope(this.view(t));
        return { operation: "get_tunnel", run: () => this.withTunnel(m[1], show, show) };
      }
      if (method === "DELETE") return { operation: "delete_tunnel", run: () => this.deleteTunnel(m[1]) };
    }
    if (method === "POST" && path === `${zone}/dns_records`) {
      return { operation: "create_dns_record", run: (b, r) => this.createRecord(b, r) };
    }
    if (method === "GET" && path === `${zone}/dns_records`) {
      return { operation: "find_dns_records", run: (_b, r) => this.findRecords(query, r) };
    }
    if ((m = new RegExp(`^${zone}/dns_records/([0-9a-f]{32})$`).exec(path)) && method === "DELETE") {
      return { operation: "delete_dns_record", run: () => this.deleteRecord(m[1]) };
    }
    return null;
  }

  view(t) {
    const { secret, config, status, ...shown } = t;
    const view = { ...shown, status: status ?? (t.deleted_at !== null ? "deleted" : this.connected(t) ? "healthy" : "inactive") };
    if (this.omitNullTimes) for (const k of Object.keys(view)) if (view[k] === null) delete view[k];
    return view;
  }

  connected(t) {
    return t.conns_inactive_at === null && t.conns_active_at !== null;
  }

  // `deleted`: what to do with a tunnel that was deleted, where deletedAnswer shows it.
  withTunnel(id, then, deleted = () => failure(400, 1002, "Tunnel has been deleted")) {
    const t = this.tunnels.get(id);
    if (!t) return failure(404, 1003, "Tunnel not found");
    if (t.deleted_at !== null) return this.deletedAnswer === "shown" ? deleted(t) : failure(404, 1003, "Tunnel not found");
    return then(t);
  }

  createTunnel(b, request) {
    if (!sameKeys(b, ["name", "config_src"]) || typeof b.name !== "string" || !/^[a-z0-9-]{1,64}$/.test(b.name) || b.config_src !== "cloudflare") {
      return this.refuse(request, `create tunnel body ${JSON.stringify(b)}`);
    }
    if (this.liveTunnels().some((t) => t.name === b.name)) return failure(409, 1013, "A tunnel with that name already exists");
    const t = {
      id: crypto.randomUUID(),
      account_tag: this.accountId,
      created_at: new Date().toISOString(),
      deleted_at: null,
      name: b.name,
      connections: [],
      conns_active_at: null,
      conns_inactive_at: null,
      tun_type: "cfd_tunnel",
      remote_config: true,
      secret: hex(32),
      config: null,
    };
    this.tunnels.set(t.id, t);
    return envelope(this.view(t));
  }

  findTunnels(query, request) {
    if (!query.has("name") || query.get("is_deleted") !== "false") return this.refuse(request, "tunnel list without name and is_deleted=false");
    const found = this.ignoreListFilters ? this.liveTunnels() : this.liveTunnels().filter((t) => t.name === query.get("name"));
    return envelope(found.map((t) => this.view(t)));
  }

  setIngress(id, b, request) {
    const rules = b?.config?.ingress;
    const ok =
      sameKeys(b, ["config"]) && sameKeys(b.config, ["ingress"]) && Array.isArray(rules) && rules.length === 2 &&
      sameKeys(rules[0], ["hostname", "service"]) && typeof rules[0].hostname === "string" &&
      rules[0].hostname.endsWith(`.${this.zoneName}`) && rules[0].service === TUNNEL_SERVICE &&
      sameKeys(rules[1], ["service"]) && rules[1].service === "http_status:404";
    if (!ok) return this.refuse(request, `ingress body ${JSON.stringify(b)}`);
    return this.withTunnel(id, (t) => {
      t.config = b.config;
      return envelope({ tunnel_id: id, version: 1, config: b.config, source: "cloudflare" });
    });
  }

  // As Cloudflare does: the connector's sessions end (it may reconnect later).
  cleanConnections(t) {
    if (t.conns_inactive_at === null && t.conns_active_at !== null) t.conns_inactive_at = new Date().toISOString();
    t.connections = [];
    return envelope(null);
  }

  // A tunnel that still has active connections cannot be deleted.
  deleteTunnel(id) {
    return this.withTunnel(id, (t) => {
      if (t.conns_inactive_at === null && t.conns_active_at !== null) {
        return failure(400, 1022, "Cannot delete tunnel because it has active connections");
      }
      t.deleted_at = new Date().toISOString();
      return envelope(this.view(t));
    });
  }

  createRecord(b, request) {
    const ok =
      sameKeys(b, ["type", "name", "content", "proxied", "ttl"], ["comment"]) && b.type === "CNAME" &&
      typeof b.name === "string" && b.name.endsWith(`.${this.zoneName}`) && b.proxied === true && b.ttl === 1 &&
      typeof b.content === "string" && /^[0-9a-f-]{36}\.cfargotunnel\.com$/.test(b.content);
    if (!ok) return this.refuse(request, `DNS record body ${JSON.stringify(b)}`);
    const tunnel = this.tunnels.get(b.content.slice(0, 36));
    if (!tunnel || tunnel.deleted_at !== null) return this.refuse(request, "CNAME to a tunnel that does not exist");
    if ([...this.records.values()].some((r) => r.name === b.name)) return failure(400, 81053, "An identical record already exists.");
    const record = { id: hex(16), zone_id: this.zoneId, zone_name: this.zoneName, ...b, proxiable: true, created_on: new Date().toISOString() };
    this.records.set(record.id, record);
    return envelope(record);
  }

  // Only the exact filter counts: a plain `name` is not one.
  findRecords(query, request) {
    if (query.get("type") !== "CNAME" || !query.has("name.exact")) return this.refuse(request, "DNS list without type=CNAME and name.exact");
    const all = [...this.records.values()];
    return envelope(this.ignoreListFilters ? all : all.filter((r) => r.name === query.get("name.exact")));
  }

  deleteRecord(id) {
    if (!this.records.delete(id)) return failure(404, 81044, "Record not found");
    return envelope({ id });
  }
}
