// The few Cloudflare API calls the service makes: remotely managed tunnels, their
// ingress, their token, and the zone's DNS records.
import type { Settings } from "./env";

export class ApiError extends Error {
  constructor(
    readonly operation: string,
    readonly status: number,
    readonly codes: number[],
  ) {
    super(`${operation} failed with status ${status}${codes.length ? ` (codes ${codes.join(",")})` : ""}`);
  }

  get notFound(): boolean {
    return this.status === 404;
  }
}

// The schema types the times as strings and leaves them out when unset; null is
// read the same as a missing member.
export interface Tunnel {
  id: string;
  name: string;
  conns_active_at?: string | null;
  conns_inactive_at?: string | null;
  deleted_at?: string | null;
  status?: string;
  connections?: unknown[];
}

export interface DnsRecord {
  id: string;
  name?: string;
  type?: string;
  content?: string;
}

// A tunnel that is gone: deleted (some answers still show it, with deleted_at set).
export function isDeleted(tunnel: Tunnel): boolean {
  return typeof tunnel.deleted_at === "string" && tunnel.deleted_at !== "";
}

interface Envelope<T> {
  success?: boolean;
  errors?: { code?: number }[];
  result?: T;
}

const API_TIMEOUT_MS = 10_000;
// Where the tunnel's requests go: brisklet inside the distro.
export const TUNNEL_SERVICE = "http://localhost:8787";

export class CloudflareApi {
  constructor(private readonly settings: Settings) {}

  private async call<T>(operation: string, method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = {
      Authorization: `Bearer ${this.settings.apiToken}`,
      Accept: "application/json",
    };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let response: Response;
    try {
      response = await fetch(this.settings.apiBase + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(API_TIMEOUT_MS),
      });
    } catch {
      throw new ApiError(operation, 0, []);
    }
    let envelope: Envelope<T> = {};
    try {
      envelope = (await response.json()) as Envelope<T>;
    } catch {
      // A body that is not JSON still has a status worth reporting.
    }
    if (!response.ok || envelope.success !== true || envelope.result === undefined) {
      const codes = (envelope.errors ?? []).map((e) => Number(e.code)).filter((c) => Number.isFinite(c));
      throw new ApiError(operation, response.ok ? 502 : response.status, codes);
    }
    return envelope.result;
  }

  private account(path: string): string {
    return `/accounts/${encodeURIComponent(this.settings.accountId)}${path}`;
  }

  private zone(path: string): string {
    return `/zones/${encodeURIComponent(this.settings.zoneId)}${path}`;
  }

  // A named tunnel whose configuration Cloudflare holds, so the connector needs only the token.
  createTunnel(name: string): Promise<Tunnel> {
    return this.call("create_tunnel", "POST", this.account("/cfd_tunnel"), { name, config_src: "cloudflare" });
  }

  getTunnel(id: string): Promise<Tunnel> {
    return this.call("get_tunnel", "GET", this.account(`/cfd_tunnel/${encodeURIComponent(id)}`));
  }

  // Only tunnels of exactly this name, whatever the server's filter let through.
  async findTunnels(name: string): Promise<Tunnel[]> {
    const query = new URLSearchParams({ name, is_deleted: "false" });
    const found = await this.call<Tunnel[]>("find_tunnels", "GET", this.account(`/cfd_tunnel?${query}`));
    return found.filter((t) => t.name === name && !isDeleted(t));
  }

  async setIngress(id: string, hostname: string): Promise<void> {
    await this.call("set_ingress", "PUT", this.account(`/cfd_tunnel/${encodeURIComponent(id)}/configurations`), {
      config: {
        ingress: [{ hostname, service: TUNNEL_SERVICE }, { service: "http_status:404" }],
      },
    });
  }

  getTunnelToken(id: string): Promise<string> {
    return this.call("get_token", "GET", this.account(`/cfd_tunnel/${encodeURIComponent(id)}/token`));
  }

  // Drops the tunnel's connections: Cloudflare refuses to delete a tunnel that
  // still has some, and a connector may still (or again) be connected.
  async cleanConnections(id: string): Promise<void> {
    await this.call("clean_connections", "DELETE", this.account(`/cfd_tunnel/${encodeURIComponent(id)}/connections`));
  }

  async deleteTunnel(id: string): Promise<void> {
    await this.call("delete_tunnel", "DELETE", this.account(`/cfd_tunnel/${encodeURIComponent(id)}`));
  }

  async createDnsRecord(hostname: string, tunnelId: string): Promise<string> {
    const record = await this.call<{ id: string }>("create_dns_record", "POST", this.zone("/dns_records"), {
      type: "CNAME",
      name: hostname,
      content: `${tunnelId}.cfargotunnel.com`,
      proxied: true,
      ttl: 1,
      comment: "Tolvik installation endpoint",
    });
    return record.id;
  }

  // Only CNAME records of exactly this name, whatever the server's filter let through.
  async findDnsRecords(hostname: string): Promise<DnsRecord[]> {
    const query = new URLSearchParams({ type: "CNAME", "name.exact": hostname });
    const found = await this.call<DnsRecord[]>(
      "find_dns_records", "GET", this.zone(`/dns_records?${query}`));
    return found.filter((r) => r.type === "CNAME" && typeof r.name === "string" && r.name.toLowerCase() === hostname.toLowerCase());
  }

  async deleteDnsRecord(id: string): Promise<void> {
    await this.call("delete_dns_record", "DELETE", this.zone(`/dns_records/${encodeURIComponent(id)}`));
  }
}

// Removing something already gone is success: undo and clean-up may run twice.
export async function ignoreNotFound(step: Promise<void>): Promise<void> {
  try {
    await step;
  } catch (error) {
    if (!(error instanceof ApiError && error.notFound)) throw error;
  }
}

// Whether the tunnel is gone, asked after a refused delete: how the API answers for a
// deleted tunnel is not fixed (a 404, or the tunnel with deleted_at set).
export async function tunnelGone(api: CloudflareApi, id: string): Promise<boolean> {
  try {
    return isDeleted(await api.getTunnel(id));
  } catch (error) {
    if (error instanceof ApiError && error.notFound) return true;
    throw error;
  }
}
