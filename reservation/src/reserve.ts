// A reservation: the tunnel, its ingress, its DNS record and its token, or nothing.
import { ApiError, CloudflareApi, ignoreNotFound, isDeleted, tunnelGone } from "./cloudflare-api";
import type { Settings } from "./env";
import { RequestError } from "./http";
import { randomLabel, sha256Hex } from "./crypto";
import { logEvent } from "./log";
import { Store, utcDay, type Reservation } from "./store";

export interface Answer {
  endpoint: string;
  tunnel_token: string;
}

// Another request holds the same key and has not finished.
const inProgress = () =>
  new RequestError(409, "reservation_in_progress", "A reservation for this installation key is in progress; try again.");

export function hostnameFor(label: string, settings: Settings): string {
  return `${label}.${settings.domain}`;
}

export function tunnelNameFor(label: string): string {
  return `tolvik-${label}`;
}

function endpointFor(label: string, settings: Settings): string {
  return `https://${hostnameFor(label, settings)}/mcp`;
}

// Removes whatever exists of a reservation: the tunnel (the connections of an active
// one first), its DNS record, then its row. The tunnel goes first, so a failure part
// way never leaves a live tunnel whose hostname no longer resolves; a row left behind
// keeps its ids for the next attempt. With `search`, ids that were never written (the
// Worker stopped right after a create) are looked up by name; an undo within the
// request knows exactly what it made.
export async function removeReservation(
  api: CloudflareApi,
  store: Store,
  row: Reservation,
  settings: Settings,
  search = false,
): Promise<void> {
  const hostname = hostnameFor(row.label, settings);
  const tunnels = row.tunnel_id ? [row.tunnel_id] : search ? (await api.findTunnels(tunnelNameFor(row.label))).map((t) => t.id) : [];
  // A pending reservation never handed out its token: nothing can be connected.
  for (const id of tunnels) await removeTunnel(api, id, row.state === "active");
  const records = row.dns_record_id ? [row.dns_record_id] : search ? (await api.findDnsRecords(hostname)).map((r) => r.id) : [];
  for (const id of records) await ignoreNotFound(api.deleteDnsRecord(id));
  await store.remove(row.id);
}

// The uninstaller's release: the reservation of a key goes, tunnel, record and row.
export async function release(settings: Settings, db: D1Database, installationKey: string): Promise<{ released: true }> {
  const api = new CloudflareApi(settings);
  const store = new Store(db);
  const started = Date.now();
  const row = await store.findByKeyHash(await sha256Hex(installationKey));
  let outcome = "released";
  let step: string | undefined;
  let status: number | undefined;
  try {
    if (row === null) throw new RequestError(404, "not_found", "No reservation holds this installation key.");
    if (row.state === "pending") throw inProgress();
    await removeReservation(api, store, row, settings);
    return { released: true };
  } catch (failure) {
    if (failure instanceof ApiError) {
      outcome = "upstream_failed";
      step = failure.operation;
      status = failure.status;
      throw new RequestError(502, "upstream_failed", "The reservation could not be released; try again later.");
    }
    outcome = failure instanceof RequestError ? failure.code : "error";
    throw failure;
  } finally {
    logEvent("release", { outcome, label: row?.label, tunnel_id: row?.tunnel_id, step, status, ms: Date.now() - started });
  }
}

// Deletes a tunnel, its connections first where a connector may have had the token.
// A tunnel deleted earlier may refuse both with a 4xx other than 404: gone is gone.
async function removeTunnel(api: CloudflareApi, id: string, mayBeConnected: boolean): Promise<void> {
  try {
    if (mayBeConnected) await ignoreNotFound(api.cleanConnections(id));
    await ignoreNotFound(api.deleteTunnel(id));
  } catch (failure) {
    if (failure instanceof ApiError && failure.status >= 400 && failure.status < 500 && (await tunnelGone(api, id))) return;
    throw failure;
  }
}

interface Trace {
  label?: string;
  tunnelId?: string | null;
}

async function createReservation(
  api: CloudflareApi,
  store: Store,
  settings: Settings,
  keyHash: string | null,
  now: number,
  trace: Trace,
): Promise<Answer> {
  if (!(await store.takeDailySlot(utcDay(now), settings.dailyCap))) {
    throw new RequestError(503, "daily_cap_reached", "No new reservations today; try again tomorrow.");
  }
  const label = randomLabel();
  const id = await store.insertPending(keyHash, label, now);
  if (id === null) {
    throw inProgress();
  }
  trace.label = label;
  const row: Reservation = {
    id, key_hash: keyHash, label, state: "pending", tunnel_id: null, dns_record_id: null,
    created_at: now, reserved_at: now, checked_at: now,
  };
  const hostname = hostnameFor(label, settings);
  try {
    const tunnel = await api.createTunnel(tunnelNameFor(label));
    row.tunnel_id = trace.tunnelId = tunnel.id;
    await store.setTunnel(id, tunnel.id);
    await api.setIngress(tunnel.id, hostname);
    row.dns_record_id = await api.createDnsRecord(hostname, tunnel.id);
    await store.setDnsRecord(id, row.dns_record_id);
    const token = await api.getTunnelToken(tunnel.id);
    await store.activate(id);
    return { endpoint: endpointFor(label, settings), tunnel_token: token };
  } catch (failure) {
    try {
      await removeReservation(api, store, row, settings);
    } catch (undoFailure) {
      // The pending row keeps the ids; the scheduled clean-up retries the undo.
      logEvent("undo_failed", { label, tunnel_id: row.tunnel_id, reason: describe(undoFailure) });
    }
    throw failure;
  }
}

// The token of a reservation whose tunnel still exists; null when it is gone (a
// deleted tunnel may answer 404 or show deleted_at). A DNS record that went missing is
// made again, so the endpoint keeps resolving and stays the same.
async function liveToken(api: CloudflareApi, store: Store, row: Reservation, settings: Settings): Promise<string | null> {
  const tunnelId = row.tunnel_id!;
  try {
    if (isDeleted(await api.getTunnel(tunnelId))) return null;
    const hostname = hostnameFor(row.label, settings);
    const records = await api.findDnsRecords(hostname);
    if (!records.some((r) => r.id === row.dns_record_id)) {
      const same = records.find((r) => r.content === `${tunnelId}.cfargotunnel.com`);
      const id = same ? same.id : await api.createDnsRecord(hostname, tunnelId);
      await store.setDnsRecord(row.id, id);
      logEvent("record_restored", { label: row.label, tunnel_id: tunnelId });
    }
    return await api.getTunnelToken(tunnelId);
  } catch (failure) {
    if (failure instanceof ApiError && failure.notFound) return null;
    throw failure;
  }
}

export async function reserve(settings: Settings, db: D1Database, installationKey: string | null): Promise<Answer> {
  const api = new CloudflareApi(settings);
  const store = new Store(db);
  const started = Date.now();
  const keyHash = installationKey === null ? null : await sha256Hex(installationKey);
  const trace: Trace = {};
  let outcome = "created";
  let step: string | undefined;
  let status: number | undefined;
  try {
    if (keyHash !== null) {
      const existing = await store.findByKeyHash(keyHash);
      if (existing !== null && existing.state === "pending") {
        throw inProgress();
      }
      if (existing !== null && existing.tunnel_id !== null) {
        trace.label = existing.label;
        trace.tunnelId = existing.tunnel_id;
        const token = await liveToken(api, store, existing, settings);
        if (token !== null) {
          await store.markReserved(existing.id, started);
          outcome = "reused";
          return { endpoint: endpointFor(existing.label, settings), tunnel_token: token };
        }
        // Removed behind our back: drop what is left and start afresh.
        await removeReservation(api, store, existing, settings);
        outcome = "replaced";
      }
    }
    return await createReservation(api, store, settings, keyHash, started, trace);
  } catch (failure) {
    if (failure instanceof ApiError) {
      outcome = "upstream_failed";
      step = failure.operation;
      status = failure.status;
      throw new RequestError(502, "upstream_failed", "The reservation could not be made; try again later.");
    }
    outcome = failure instanceof RequestError ? failure.code : "error";
    throw failure;
  } finally {
    logEvent("reservation", {
      outcome, label: trace.label, tunnel_id: trace.tunnelId, keyed: keyHash !== null, step, status, ms: Date.now() - started,
    });
  }
}

export function describe(error: unknown): string {
  if (error instanceof ApiError) return error.message;
  return error instanceof Error ? error.name : "unknown";
}
