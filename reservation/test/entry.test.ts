import { expect, it } from "vitest";
import * as entry from "../src/index";

// workerd refuses to start a Worker whose main module exports anything but handlers.
it("exports only the handlers", () => {
  expect(Object.keys(entry)).toEqual(["default"]);
  expect(Object.keys(entry.default).sort()).toEqual(["fetch", "scheduled"]);
});
