// One JSON line per event, for Workers Logs. Callers pass only what is safe to keep:
// never a tunnel token, an installation key, its hash or a credential.
export type LogFields = Record<string, string | number | boolean | null | undefined>;

export function logEvent(event: string, fields: LogFields): void {
  console.log(JSON.stringify({ event, ...fields }));
}
