import { beforeEach, describe, expect, it } from "vitest";
import { api, freshAddress, freshWorld, keyed, post, rows } from "./harness";

const KEY = "b".repeat(64);
const OTHER_KEY = "0123456789abcdef".repeat(4);

beforeEach(freshWorld);

const release = (key: string, options: { address?: string; env?: object; headers?: Record<string, string> } = {}) =>
  post({ method: "DELETE", body: { installation_key: key }, ...options });

async function reserveFor(key: string): Promise<string> {
  const response = await post({ body: keyed(key) });
  expect(response.status).toBe(200);
  return api.liveTunnels().at(-1)!.id;
}

describe("releasing a reservation", () => {
  it("removes the tunnel after its connections, then its DNS record and the row", async () => {
    const tunnelId = await reserveFor(KEY);
    const other = await reserveFor(OTHER_KEY);
    api.connect(tunnelId, new Date().toISOString());
    api.calls = [];

    const response = await release(KEY);
    expect(response.status).toBe(200);
    expect(await response.json()).toEqual({ released: true });
    expect(api.calls.map((c) => c.operation)).toEqual(["clean_connections", "delete_tunnel", "delete_dns_record"]);
    expect(api.liveTunnels().map((t) => t.id)).toEqual([other]);
    expect([...api.records.values()].map((r) => r.content)).toEqual([`${other}.cfargotunnel.com`]);
    expect((await rows()).length).toBe(1);
    expect(api.unexpected).toEqual([]);
  });

  it("answers 404 for a key without a reservation, and a second release is one of those", async () => {
    await reserveFor(KEY);
    expect((await release(KEY)).status).toBe(200);
    api.calls = [];
    for (const key of [KEY, OTHER_KEY]) {
      const response = await release(key);
      expect(response.status).toBe(404);
      expect(await response.json()).toMatchObject({ error: "not_found" });
    }
    expect(api.calls).toEqual([]);
    // The key can reserve again afterwards, with a new endpoint.
    expect((await post({ body: keyed(KEY) })).status).toBe(200);
  });

  it("keeps the row when Cloudflare fails, so a later release finishes the work", async () => {
    await reserveFor(KEY);
    api.failOn("delete_tunnel", 503);
    const failed = await release(KEY);
    expect(failed.status).toBe(502);
    expect(await failed.json()).toMatchObject({ error: "upstream_failed" });
    // Nothing half done: the tunnel and its record both stand.
    expect(api.liveTunnels()).toHaveLength(1);
    expect(api.records.size).toBe(1);
    expect(await rows()).toHaveLength(1);
    expect((await release(KEY)).status).toBe(200);
    expect(api.liveTunnels()).toEqual([]);
    expect(api.records.size).toBe(0);
    expect(await rows()).toEqual([]);
  });

  it.each([
    { name: "no key", body: {} },
    { name: "a key that is not one", body: { installation_key: "short" } },
    { name: "an unknown member", body: { installation_key: KEY, extra: 1 } },
  ])("refuses a body with $name", async ({ body }) => {
    const response = await post({ method: "DELETE", body });
    expect(response.status).toBe(400);
    expect(await response.json()).toMatchObject({ error: "invalid_body" });
  });

  it("is held to the rate limit and the credential as a reservation is", async () => {
    const address = freshAddress();
    for (let i = 0; i < 10; i++) expect((await release(KEY, { address })).status).toBe(404);
    expect((await release(KEY, { address })).status).toBe(429);

    await reserveFor(KEY);
    const env = { REQUIRE_CREDENTIAL: "true", RESERVATION_CREDENTIAL: "c".repeat(40) };
    expect((await release(KEY, { env })).status).toBe(401);
    expect(api.liveTunnels()).toHaveLength(1);
    const allowed = await release(KEY, { env, headers: { Authorization: `Bearer ${"c".repeat(40)}` } });
    expect(allowed.status).toBe(200);
  });
});
