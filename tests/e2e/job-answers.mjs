// How the job suites read a job tool's answer.
import assert from 'node:assert/strict';

import { callTool, toolText } from './helpers.mjs';

export const STATUS = /\[job (\d+): (running for|exited with code -?\d+ after|killed by SIG[A-Z]+ after|timed out after) \d+\.\d s\]$/;
export const call = (s, name, args) => callTool(s, name, args);
export const text = async (s, name, args) => toolText(await call(s, name, args));

/** The job number, the status line and the next offset of an answer. */
export function parse(answer) {
  const lines = answer.split('\n');
  const status = lines.pop();
  assert.match(status, STATUS, answer);
  const next = Number(/^\[next offset: (\d+)\]$/.exec(lines.pop())?.[1]);
  return { status, next, output: lines.join('\n'), id: Number(STATUS.exec(status)[1]) };
}
