import { beforeEach, describe, expect, it, vi } from "vitest";
import { api, freshWorld, keyed, post, rows, runCleanup, sha256Hex, testEnv } from "./harness";

const KEY = "a".repeat(64);
const OTHER_KEY = "0123456789abcdef".repeat(4);
const ENDPOINT = /^https:\/\/([a-z2-7]{24})\.tolvik\.test\/mcp$/;

beforeEach(freshWorld);

describe("a new installation", () => {
  it("creates the tunnel, its ingress, its proxied CNAME and answers the endpoint and token", async () => {
    const response = await post({ body: keyed(KEY) });
    expect(response.status).toBe(200);
    expect(response.headers.get("Content-Type")).toBe("application/json; charset=utf-8");
    expect(response.headers.get("Cache-Control")).toBe("no-store");
    const answer = (await response.json()) as { endpoint: string; tunnel_token: string };
    expect(Object.keys(answer)).toEqual(["endpoint", "tunnel_token"]);
    const label = ENDPOINT.exec(answer.endpoint)![1];
    const hostname = `${label}.tolvik.test`;

    const [tunnel] = api.liveTunnels();
    expect(answer.tunnel_token).toBe(api.tokenOf(tunnel.id));
    expect(api.calls.map((c) => c.operation)).toEqual(["create_tunnel", "set_ingress", "create_dns_record", "get_token"]);
    expect(api.calls[0].body).toEqual({ name: `tolvik-${label}`, config_src: "cloudflare" });
    expect(api.calls[1].body).toEqual({
      config: { ingress: [{ hostname, service: "http://localhost:8787" }, { service: "http_status:404" }] },
    });
    expect(api.calls[2].body).toMatchObject({ type: "CNAME", name: hostname, content: `${tunnel.id}.cfargotunnel.com`, proxied: true });
    expect(api.unexpected).toEqual([]);

    // Only the key's hash is kept; the token is never stored.
    const [row] = await rows();
    expect(row).toMatchObject({ key_hash: await sha256Hex(KEY), label, state: "active", tunnel_id: tunnel.id });
    const stored = JSON.stringify(await rows());
    expect(stored).not.toContain(KEY);
    expect(stored).not.toContain(answer.tunnel_token);
  });

  it("answers the same endpoint and a valid token for the same key, without a new tunnel", async () => {
    const first = (await (await post({ body: keyed(KEY) })).json()) as { endpoint: string };
    api.calls = [];
    const again = await post({ body: keyed(KEY) });
    expect(again.status).toBe(200);
    const second = (await again.json()) as { endpoint: string; tunnel_token: string };
    expect(second.endpoint).toBe(first.endpoint);
    expect(second.tunnel_token).toBe(api.tokenOf(api.liveTunnels()[0].id));
    // The tunnel and its record are looked at before the token is handed out again.
    expect(api.calls.map((c) => c.operation)).toEqual(["get_tunnel", "find_dns_records", "get_token"]);
    expect(api.liveTunnels()).toHaveLength(1);
    expect(await rows()).toHaveLength(1);
  });

  it("gives other keys, and requests without a key (older wizards), endpoints of their own", async () => {
    const answers = [];
    for (const body of [keyed(KEY), keyed(OTHER_KEY), undefined, undefined]) {
      const response = await post({ body });
      expect(response.status).toBe(200);
      answers.push(((await response.json()) as { endpoint: string }).endpoint);
    }
    expect(new Set(answers).size).toBe(4);
    expect(api.liveTunnels()).toHaveLength(4);
    expect(api.records.size).toBe(4);
    expect((await rows()).map((r) => r.key_hash === null)).toEqual([false, false, true, true]);
  });

  it("replaces a reservation whose tunnel was deleted outside the service", async () => {
    const first = (await (await post({ body: keyed(KEY) })).json()) as { endpoint: string };
    const [old] = api.liveTunnels();
    old.deleted_at = new Date().toISOString();
    const response = await post({ body: keyed(KEY) });
    expect(response.status).toBe(200);
    const second = (await response.json()) as { endpoint: string; tunnel_token: string };
    expect(second.endpoint).not.toBe(first.endpoint);
    const [fresh] = api.liveTunnels();
    expect(second.tunnel_token).toBe(api.tokenOf(fresh.id));
    // The old hostname's record went with it.
    expect([...api.records.values()].map((r) => r.content)).toEqual([`${fresh.id}.cfargotunnel.com`]);
    expect(await rows()).toHaveLength(1);
  });

  it("answers 409 while the same key is being reserved, and makes one tunnel", async () => {
    const [a, b] = await Promise.all([post({ body: keyed(KEY) }), post({ body: keyed(KEY) })]);
    expect([a.status, b.status].sort()).toEqual([200, 409]);
    const conflict = a.status === 409 ? a : b;
    expect(await conflict.json()).toMatchObject({ error: "reservation_in_progress" });
    expect(api.liveTunnels()).toHaveLength(1);
  });
});

describe("a failing Cloudflare API call", () => {
  it.each([
    { step: "create_tunnel", undone: [] },
    { step: "set_ingress", undone: ["delete_tunnel"] },
    { step: "create_dns_record", undone: ["delete_tunnel"] },
    { step: "get_token", undone: ["delete_tunnel", "delete_dns_record"] },
  ])("at $step answers 502 and undoes every earlier step", async ({ step, undone }) => {
    api.failOn(step, 500);
    const response = await post({ body: keyed(KEY) });
    expect(response.status).toBe(502);
    expect(await response.json()).toEqual({ error: "upstream_failed", message: "The reservation could not be made; try again later." });
    const operations = api.calls.map((c) => c.operation);
    expect(operations.slice(operations.indexOf(step) + 1)).toEqual(undone);
    expect(api.liveTunnels()).toEqual([]);
    expect(api.records.size).toBe(0);
    expect(await rows()).toEqual([]);
    expect(api.unexpected).toEqual([]);

    // The key is free again: a retry succeeds.
    expect((await post({ body: keyed(KEY) })).status).toBe(200);
  });

  it("keeps the ids of an undo that failed, and the clean-up finishes it later", async () => {
    api.failOn("get_token", 500);
    api.failOn("delete_tunnel", 503);
    expect((await post({ body: keyed(KEY) })).status).toBe(502);
    const [row] = await rows();
    expect(row.state).toBe("pending");
    // The tunnel goes first: its record stays while the tunnel lives.
    expect(api.records.size).toBe(1);
    expect(api.liveTunnels().map((t) => t.id)).toEqual([row.tunnel_id]);
    expect((await post({ body: keyed(KEY) })).status).toBe(409);

    // An hour later the clean-up takes the row as abandoned and removes the rest.
    await testEnv.DB.prepare("UPDATE reservations SET created_at = created_at - 3600001").run();
    await runCleanup();
    expect(api.liveTunnels()).toEqual([]);
    expect(await rows()).toEqual([]);
    expect((await post({ body: keyed(KEY) })).status).toBe(200);
  });

  it("answers 502 when the API cannot be reached at all", async () => {
    vi.mocked(globalThis.fetch).mockRejectedValue(new TypeError("network connection lost"));
    const response = await post({ body: keyed(KEY) });
    expect(response.status).toBe(502);
    expect(await rows()).toEqual([]);
  });
});

describe("the log", () => {
  it("has one line per reservation, without the token, the key or its hash", async () => {
    const lines: string[] = [];
    vi.spyOn(console, "log").mockImplementation((line: string) => void lines.push(line));
    const first = (await (await post({ body: keyed(KEY) })).json()) as { tunnel_token: string };
    await post({ body: keyed(KEY) });
    api.failOn("set_ingress");
    await post({ body: keyed(OTHER_KEY) });
    const events = lines.map((l) => JSON.parse(l));
    expect(events.map((e) => [e.event, e.outcome])).toEqual([
      ["reservation", "created"],
      ["reservation", "reused"],
      ["reservation", "upstream_failed"],
    ]);
    expect(events[2]).toMatchObject({ step: "set_ingress", status: 500 });
    const text = lines.join("\n");
    for (const secret of [first.tunnel_token, KEY, OTHER_KEY, await sha256Hex(KEY), testEnv.CLOUDFLARE_API_TOKEN!]) {
      expect(text).not.toContain(secret);
    }
  });
});
