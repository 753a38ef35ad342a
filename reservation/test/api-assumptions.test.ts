// Where the real Cloudflare API may answer otherwise than the mock's defaults: list
// filters it might ignore, a deleted tunnel shown instead of 404, times left out, a
// connector that is (again) connected. The service must stay right in every case.
import { beforeEach, describe, expect, it } from "vitest";
import { api, freshWorld, keyed, post, rows, runCleanup, testEnv } from "./harness";

const DAY = 86_400_000;

beforeEach(freshWorld);

async function reserveOne(key: string): Promise<{ tunnelId: string; hostname: string; endpoint: string }> {
  const response = await post({ body: keyed(key) });
  expect(response.status).toBe(200);
  const { endpoint } = (await response.json()) as { endpoint: string };
  const hostname = new URL(endpoint).hostname;
  const tunnel = api.liveTunnels().find((t) => t.name === `tolvik-${hostname.split(".")[0]}`)!;
  return { tunnelId: tunnel.id, hostname, endpoint };
}

async function ageAll(days: number): Promise<void> {
  await testEnv.DB.prepare("UPDATE reservations SET created_at = created_at - ?1, reserved_at = reserved_at - ?1")
    .bind(days * DAY)
    .run();
}

describe("searching before a delete", () => {
  it("asks for the exact name and deletes nothing of another installation, even from a list that ignored it", async () => {
    const abandoned = await reserveOne("1".repeat(64));
    const other = await reserveOne("2".repeat(64));
    // The first request stopped right after its creates: its row kept no ids.
    await testEnv.DB.prepare("UPDATE reservations SET state = 'pending', tunnel_id = NULL, dns_record_id = NULL, created_at = created_at - 7200000 WHERE label = ?")
      .bind(abandoned.hostname.split(".")[0])
      .run();
    api.ignoreListFilters = true;
    api.calls = [];
    await runCleanup();

    const search = api.calls.find((c) => c.operation === "find_dns_records")!;
    expect(new URLSearchParams(search.query).get("name.exact")).toBe(abandoned.hostname);
    expect(api.liveTunnels().map((t) => t.id)).toEqual([other.tunnelId]);
    expect([...api.records.values()].map((r) => r.name)).toEqual([other.hostname]);
    expect(api.unexpected).toEqual([]);
  });
});

describe("a tunnel with a connector", () => {
  it("keeps its record until the tunnel itself is gone, and a re-run restores a record that went missing", async () => {
    const r = await reserveOne("3".repeat(64));
    // A record deleted outside the service: the same endpoint comes back, resolving again.
    api.records.clear();
    const again = await post({ body: keyed("3".repeat(64)) });
    expect(again.status).toBe(200);
    expect(((await again.json()) as { endpoint: string }).endpoint).toBe(r.endpoint);
    expect([...api.records.values()].map((x) => [x.name, x.content])).toEqual([[r.hostname, `${r.tunnelId}.cfargotunnel.com`]]);
    const [row] = await rows();
    expect(row.dns_record_id).toBe([...api.records.keys()][0]);
  });

  it("is deleted after its connections are cleaned, when the clean-up finds it stale by its status", async () => {
    const r = await reserveOne("4".repeat(64));
    await ageAll(90);
    // The times still say connected, but the connector has been down for long.
    api.connect(r.tunnelId, new Date(Date.now() - 89 * DAY).toISOString());
    api.tunnels.get(r.tunnelId)!.status = "down";
    api.calls = [];
    await runCleanup();
    expect(api.calls.map((c) => c.operation)).toEqual(["get_tunnel", "clean_connections", "delete_tunnel", "delete_dns_record"]);
    expect(api.liveTunnels()).toEqual([]);
    expect(await rows()).toEqual([]);
  });
});

describe.each(["404", "shown"])("a deleted tunnel answered as %s", (answer) => {
  beforeEach(() => {
    api.deletedAnswer = answer;
  });

  it("is replaced on a re-run instead of handing out its dead token", async () => {
    const first = await reserveOne("5".repeat(64));
    api.tunnels.get(first.tunnelId)!.deleted_at = new Date().toISOString();
    const again = await post({ body: keyed("5".repeat(64)) });
    expect(again.status).toBe(200);
    const answerBody = (await again.json()) as { endpoint: string; tunnel_token: string };
    expect(answerBody.endpoint).not.toBe(first.endpoint);
    const [live] = api.liveTunnels();
    expect(answerBody.tunnel_token).toBe(api.tokenOf(live.id));
    expect([...api.records.values()].map((x) => x.content)).toEqual([`${live.id}.cfargotunnel.com`]);
  });

  it("lets the clean-up drop the record and the row once, without failing or retrying for ever", async () => {
    const r = await reserveOne("6".repeat(64));
    await ageAll(90);
    api.tunnels.get(r.tunnelId)!.deleted_at = new Date().toISOString();
    await runCleanup();
    expect(api.records.size).toBe(0);
    expect(await rows()).toEqual([]);
  });

  it("is taken as gone when a release finds it deleted already", async () => {
    const r = await reserveOne("7".repeat(64));
    api.tunnels.get(r.tunnelId)!.deleted_at = new Date().toISOString();
    const response = await post({ method: "DELETE", body: { installation_key: "7".repeat(64) } });
    expect(response.status).toBe(200);
    expect(api.records.size).toBe(0);
    expect(await rows()).toEqual([]);
  });
});

describe("connection times left out of the answer", () => {
  it.each([
    { name: "connected, the end time left out", connect: true, kept: true },
    { name: "never connected, both times left out", connect: false, kept: false },
  ])("$name: kept is $kept", async ({ connect, kept }) => {
    const r = await reserveOne("8".repeat(64));
    await ageAll(90);
    if (connect) api.connect(r.tunnelId, new Date(Date.now() - 89 * DAY).toISOString());
    api.omitNullTimes = true;
    await runCleanup();
    expect(api.liveTunnels()).toHaveLength(kept ? 1 : 0);
    // All or nothing: a kept reservation keeps its record too.
    expect(api.records.size).toBe(kept ? 1 : 0);
    expect(await rows()).toHaveLength(kept ? 1 : 0);
    expect(api.unexpected).toEqual([]);
  });
});
