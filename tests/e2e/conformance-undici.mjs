// Module hooks for the conformance CLI (registered by conformance-auth.mjs):
// its DNS-rebinding scenario sends its requests with undici's request(),
// not fetch, so every import of undici gets a request() that adds the same
// passphrase header. The scenario then tests what it is about (the Host
// and Origin rules) rather than the bearer guard's 401.
const WRAPPED = 'undici-with-bearer';

export async function resolve(specifier, context, next) {
  const resolved = await next(specifier, context);
  if (specifier !== 'undici' || context.parentURL?.includes(WRAPPED)) return resolved;
  const wrapper = new URL(import.meta.url);
  wrapper.searchParams.set(WRAPPED, resolved.url);
  return { url: wrapper.href, format: 'module', shortCircuit: true };
}

export async function load(url, context, next) {
  const real = new URL(url).searchParams.get(WRAPPED);
  if (!real) return next(url, context);
  const from = JSON.stringify(real);
  const source = `
export * from ${from};
import { request as realRequest } from ${from};
export function request(url, options = {}) {
  const headers = options.headers;
  if (!headers || typeof headers !== 'object' || Array.isArray(headers)) return realRequest(url, options);
  const named = Object.keys(headers).some((k) => k.toLowerCase() === 'authorization');
  const added = named ? headers : { ...headers, authorization: 'Bearer ' + process.env.BRISKLET_E2E_BEARER };
  return realRequest(url, { ...options, headers: added });
}
`;
  return { format: 'module', source, shortCircuit: true };
}
