// Size and shape of a reservation request.
import { RequestError } from "./http";

export const MAX_BODY_BYTES = 1024;

export interface ReservationRequest {
  product: "Tolvik";
  version: string;
  installationKey: string | null;
}

const ALLOWED_MEMBERS = new Set(["product", "version", "installation_key"]);

const tooLarge = () => new RequestError(413, "body_too_large", `The request body is limited to ${MAX_BODY_BYTES} bytes.`);

// Reads at most MAX_BODY_BYTES, whatever Content-Length claims.
export async function readBody(request: Request): Promise<string> {
  const declared = request.headers.get("Content-Length");
  if (declared !== null && Number(declared) > MAX_BODY_BYTES) {
    throw tooLarge();
  }
  if (request.body === null) return "";
  const reader = request.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > MAX_BODY_BYTES) {
      await reader.cancel();
      throw tooLarge();
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: false }).decode(bytes);
  } catch {
    throw new RequestError(400, "invalid_body", "The request body is not UTF-8.");
  }
}

function parseObject(text: string): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new RequestError(400, "invalid_body", "The request body is not JSON.");
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw new RequestError(400, "invalid_body", "The request body must be a JSON object.");
  }
  return value as Record<string, unknown>;
}

// The members of a request; product and version are required in a reservation and
// checked the same way when a release brings them along.
function readMembers(body: Record<string, unknown>, productRequired: boolean): ReservationRequest {
  for (const name of Object.keys(body)) {
    if (!ALLOWED_MEMBERS.has(name)) {
      throw new RequestError(400, "invalid_body", `Unknown member "${name.slice(0, 40)}".`);
    }
  }
  if ((productRequired || body.product !== undefined) && body.product !== "Tolvik") {
    throw new RequestError(400, "invalid_body", 'The member "product" must be "Tolvik".');
  }
  const version = body.version;
  if ((productRequired || version !== undefined) &&
      (typeof version !== "string" || !/^[0-9]{1,4}\.[0-9]{1,4}\.[0-9]{1,4}$/.test(version))) {
    throw new RequestError(400, "invalid_body", 'The member "version" must be a version such as "1.2.3".');
  }
  const key = body.installation_key;
  if (key !== undefined && (typeof key !== "string" || !/^[0-9a-f]{64}$/.test(key))) {
    throw new RequestError(400, "invalid_body", 'The member "installation_key" must be 64 lower-case hexadecimal digits.');
  }
  return { product: "Tolvik", version: typeof version === "string" ? version : "", installationKey: key ?? null };
}

export function parseReservationRequest(text: string): ReservationRequest {
  return readMembers(parseObject(text), true);
}

// A release names the key whose reservation goes; product and version may come
// along as in a reservation.
export function parseReleaseRequest(text: string): { installationKey: string } {
  const body = parseObject(text);
  if (body.installation_key === undefined) {
    throw new RequestError(400, "invalid_body", 'The member "installation_key" is required.');
  }
  return { installationKey: readMembers(body, false).installationKey! };
}

export function requireJsonContentType(request: Request): void {
  const type = (request.headers.get("Content-Type") ?? "").split(";")[0].trim().toLowerCase();
  if (type !== "application/json") {
    throw new RequestError(415, "unsupported_media_type", "The request body must be application/json.");
  }
}
