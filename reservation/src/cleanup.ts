// The scheduled clean-up: reservations whose tunnel has had no connection for
// STALE_AFTER_DAYS days lose their tunnel, DNS record and row; so do reservations
// left pending by a request that never finished.
import { ApiError, CloudflareApi, isDeleted, type Tunnel } from "./cloudflare-api";
import type { Settings } from "./env";
import { logEvent } from "./log";
import { describe, removeReservation } from "./reserve";
import { Store, utcDay, type Reservation } from "./store";

const DAY_MS = 86_400_000;
// A request finishes within seconds; a pending row this old was abandoned.
const PENDING_GRACE_MS = 3_600_000;

export interface CleanupResult {
  checked: number;
  removed: number;
  kept: number;
  failed: number;
}

function time(text: string | null | undefined): number {
  if (!text) return 0;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : 0;
}

// Connected: a connection began and none ended since (a missing time reads as none),
// unless the tunnel's status says it has no connector.
export function isConnected(tunnel: Tunnel): boolean {
  const active = tunnel.conns_active_at ?? null;
  const inactive = tunnel.conns_inactive_at ?? null;
  if (tunnel.status === "inactive" || tunnel.status === "down") return false;
  return active !== null && inactive === null;
}

async function isStale(api: CloudflareApi, row: Reservation, now: number, settings: Settings): Promise<boolean> {
  if (row.state === "pending") return true;
  let tunnel;
  try {
    tunnel = await api.getTunnel(row.tunnel_id ?? "");
  } catch (error) {
    if (error instanceof ApiError && error.notFound) return true;
    throw error;
  }
  if (isDeleted(tunnel)) return true;
  if (isConnected(tunnel)) return false;
  // Never connected counts from the reservation; a re-run of the installer restarts the clock.
  const idleSince = Math.max(row.created_at, row.reserved_at, time(tunnel.conns_inactive_at));
  return now - idleSince >= settings.staleAfterDays * DAY_MS;
}

export async function cleanUp(settings: Settings, db: D1Database, now: number): Promise<CleanupResult> {
  const api = new CloudflareApi(settings);
  const store = new Store(db);
  const result: CleanupResult = { checked: 0, removed: 0, kept: 0, failed: 0 };
  const rows = await store.dueForCheck(now - PENDING_GRACE_MS, settings.cleanupBatch);
  for (const row of rows) {
    result.checked++;
    try {
      if (await isStale(api, row, now, settings)) {
        await removeReservation(api, store, row, settings, row.state === "pending");
        result.removed++;
      } else {
        await store.markChecked(row.id, now);
        result.kept++;
      }
    } catch (error) {
      result.failed++;
      // Checked anyway, so one broken row does not hold back the rest of the table.
      await store.markChecked(row.id, now);
      logEvent("cleanup_failed", { label: row.label, tunnel_id: row.tunnel_id, reason: describe(error) });
    }
  }
  await store.forgetDaysBefore(utcDay(now - 7 * DAY_MS));
  logEvent("cleanup", { ...result });
  return result;
}
