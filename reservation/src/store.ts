// Reservations in D1. Each Cloudflare resource id is written as soon as the resource
// exists, so a reservation cut short (even by the Worker stopping) can be undone later.
export interface Reservation {
  id: number;
  key_hash: string | null;
  label: string;
  state: "pending" | "active";
  tunnel_id: string | null;
  dns_record_id: string | null;
  created_at: number;
  reserved_at: number;
  checked_at: number;
}

const COLUMNS = "id, key_hash, label, state, tunnel_id, dns_record_id, created_at, reserved_at, checked_at";

export class Store {
  constructor(private readonly db: D1Database) {}

  findByKeyHash(keyHash: string): Promise<Reservation | null> {
    return this.db.prepare(`SELECT ${COLUMNS} FROM reservations WHERE key_hash = ?`).bind(keyHash).first<Reservation>();
  }

  // Counts one more new reservation for the day; false once the cap is reached.
  async takeDailySlot(day: string, cap: number): Promise<boolean> {
    const row = await this.db
      .prepare(
        "INSERT INTO daily_counts (day, count) VALUES (?1, 1) " +
          "ON CONFLICT (day) DO UPDATE SET count = count + 1 WHERE count < ?2 RETURNING count",
      )
      .bind(day, cap)
      .first<{ count: number }>();
    return row !== null && row.count <= cap;
  }

  // A new pending row; null when another request holds the same key.
  async insertPending(keyHash: string | null, label: string, now: number): Promise<number | null> {
    const row = await this.db
      .prepare(
        "INSERT INTO reservations (key_hash, label, state, created_at, reserved_at, checked_at) " +
          "VALUES (?, ?, 'pending', ?, ?, ?) ON CONFLICT DO NOTHING RETURNING id",
      )
      .bind(keyHash, label, now, now, now)
      .first<{ id: number }>();
    return row?.id ?? null;
  }

  async setTunnel(id: number, tunnelId: string): Promise<void> {
    await this.db.prepare("UPDATE reservations SET tunnel_id = ? WHERE id = ?").bind(tunnelId, id).run();
  }

  async setDnsRecord(id: number, recordId: string): Promise<void> {
    await this.db.prepare("UPDATE reservations SET dns_record_id = ? WHERE id = ?").bind(recordId, id).run();
  }

  async activate(id: number): Promise<void> {
    await this.db.prepare("UPDATE reservations SET state = 'active' WHERE id = ?").bind(id).run();
  }

  async markReserved(id: number, now: number): Promise<void> {
    await this.db.prepare("UPDATE reservations SET reserved_at = ? WHERE id = ?").bind(now, id).run();
  }

  async markChecked(id: number, now: number): Promise<void> {
    await this.db.prepare("UPDATE reservations SET checked_at = ? WHERE id = ?").bind(now, id).run();
  }

  async remove(id: number): Promise<void> {
    await this.db.prepare("DELETE FROM reservations WHERE id = ?").bind(id).run();
  }

  // Active rows, and pending rows older than pendingBefore, least recently checked first.
  async dueForCheck(pendingBefore: number, limit: number): Promise<Reservation[]> {
    const { results } = await this.db
      .prepare(
        `SELECT ${COLUMNS} FROM reservations WHERE state = 'active' OR created_at < ? ` +
          "ORDER BY checked_at, id LIMIT ?",
      )
      .bind(pendingBefore, limit)
      .all<Reservation>();
    return results;
  }

  async forgetDaysBefore(day: string): Promise<void> {
    await this.db.prepare("DELETE FROM daily_counts WHERE day < ?").bind(day).run();
  }
}

export function utcDay(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}
