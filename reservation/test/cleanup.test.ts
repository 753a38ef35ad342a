import { beforeEach, describe, expect, it, vi } from "vitest";
import { api, freshWorld, keyed, post, rows, runCleanup, testEnv } from "./harness";

const DAY = 86_400_000;

beforeEach(freshWorld);

async function reserveOne(key: string): Promise<{ tunnelId: string; hostname: string }> {
  const answer = (await (await post({ body: keyed(key) })).json()) as { endpoint: string };
  const hostname = new URL(answer.endpoint).hostname;
  const tunnel = api.liveTunnels().find((t) => t.name === `tolvik-${hostname.split(".")[0]}`)!;
  return { tunnelId: tunnel.id, hostname };
}

// Moves a reservation's own times `days` into the past.
async function age(tunnelId: string, days: number): Promise<void> {
  await testEnv.DB.prepare("UPDATE reservations SET created_at = created_at - ?1, reserved_at = reserved_at - ?1 WHERE tunnel_id = ?2")
    .bind(days * DAY, tunnelId)
    .run();
}

function daysAgo(days: number): string {
  return new Date(Date.now() - days * DAY).toISOString();
}

describe("the scheduled clean-up", () => {
  it("removes tunnels idle for the set number of days with their records and rows, and keeps the others", async () => {
    const connected = await reserveOne("1".repeat(64));
    const idleLong = await reserveOne("2".repeat(64));
    const idleShort = await reserveOne("3".repeat(64));
    const neverOld = await reserveOne("4".repeat(64));
    const neverRecent = await reserveOne("5".repeat(64));
    for (const r of [connected, idleLong, idleShort, neverOld]) await age(r.tunnelId, 90);
    api.connect(connected.tunnelId, daysAgo(89));
    api.connect(idleLong.tunnelId, daysAgo(89));
    api.disconnect(idleLong.tunnelId, daysAgo(61));
    api.connect(idleShort.tunnelId, daysAgo(89));
    api.disconnect(idleShort.tunnelId, daysAgo(59));

    const lines: string[] = [];
    vi.spyOn(console, "log").mockImplementation((line: string) => void lines.push(line));
    await runCleanup();

    const live = api.liveTunnels().map((t) => t.id).sort();
    expect(live).toEqual([connected.tunnelId, idleShort.tunnelId, neverRecent.tunnelId].sort());
    expect([...api.records.values()].map((r) => r.name).sort()).toEqual(
      [connected.hostname, idleShort.hostname, neverRecent.hostname].sort(),
    );
    expect((await rows()).map((r) => r.tunnel_id).sort()).toEqual(live);
    expect(api.unexpected).toEqual([]);
    expect(lines.map((l) => JSON.parse(l))).toEqual([{ event: "cleanup", checked: 5, removed: 2, kept: 3, failed: 0 }]);
  });

  it("counts idle days from the last re-run of the installer", async () => {
    const r = await reserveOne("6".repeat(64));
    await age(r.tunnelId, 90);
    api.connect(r.tunnelId, daysAgo(89));
    api.disconnect(r.tunnelId, daysAgo(80));
    expect((await post({ body: keyed("6".repeat(64)) })).status).toBe(200);
    await runCleanup();
    expect(api.liveTunnels()).toHaveLength(1);
  });

  it("follows STALE_AFTER_DAYS", async () => {
    const r = await reserveOne("7".repeat(64));
    await age(r.tunnelId, 3);
    await runCleanup({ STALE_AFTER_DAYS: "5" });
    expect(api.liveTunnels()).toHaveLength(1);
    await runCleanup({ STALE_AFTER_DAYS: "2" });
    expect(api.liveTunnels()).toHaveLength(0);
    expect(await rows()).toEqual([]);
  });

  it("drops the record and row of a tunnel deleted outside the service", async () => {
    const r = await reserveOne("8".repeat(64));
    api.tunnels.get(r.tunnelId)!.deleted_at = daysAgo(1);
    await runCleanup();
    expect(api.records.size).toBe(0);
    expect(await rows()).toEqual([]);
  });

  it("finds by name what an abandoned reservation made, and leaves a recent one alone", async () => {
    // A request that stopped right after creating the tunnel and record: no ids kept.
    const abandoned = await reserveOne("9".repeat(64));
    const recent = await reserveOne("a".repeat(64));
    await testEnv.DB.prepare("UPDATE reservations SET state = 'pending', tunnel_id = NULL, dns_record_id = NULL").run();
    await testEnv.DB.prepare("UPDATE reservations SET created_at = created_at - 7200000 WHERE label = ?")
      .bind(abandoned.hostname.split(".")[0])
      .run();
    await runCleanup();
    expect(api.liveTunnels().map((t) => t.id)).toEqual([recent.tunnelId]);
    expect([...api.records.values()].map((x) => x.name)).toEqual([recent.hostname]);
    expect(await rows()).toHaveLength(1);
  });

  it("goes on past a row whose check fails, and checks at most CLEANUP_BATCH rows, oldest check first", async () => {
    const first = await reserveOne("b".repeat(64));
    const second = await reserveOne("c".repeat(64));
    const third = await reserveOne("d".repeat(64));
    for (const r of [first, second, third]) await age(r.tunnelId, 90);
    api.failOn("get_tunnel", 500);
    await runCleanup({ CLEANUP_BATCH: "2" });
    // The first failed, the second went; the third waits for the next run.
    expect(api.liveTunnels().map((t) => t.id).sort()).toEqual([first.tunnelId, third.tunnelId].sort());
    await runCleanup({ CLEANUP_BATCH: "2" });
    expect(api.liveTunnels()).toEqual([]);
  });
});
