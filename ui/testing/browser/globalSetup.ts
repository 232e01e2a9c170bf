// Once per run: a fake statistics service on a free loopback port, the page
// built with that service as its base URL, and a server for the built page.
import { execFile } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import type { TestProject } from "vitest/node";
import { startFakeService } from "../../../tests/fake-service/server.mjs";
import { serveFolder } from "./staticServer";

declare module "vitest" {
  export interface ProvidedContext {
    pageUrl: string;
    serviceUrl: string;
  }
}

const UI_DIR = fileURLToPath(new URL("../..", import.meta.url));

export default async function setup(project: TestProject) {
  const service = await startFakeService({ port: 0 });
  const outDir = await mkdtemp(join(tmpdir(), "brenn-page-"));
  await promisify(execFile)(process.execPath, [join(UI_DIR, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn"], {
    cwd: UI_DIR,
    env: { ...process.env, APP_API_BASE: service.url + "/", UI_OUT_DIR: outDir },
  });
  const pages = await serveFolder(outDir);
  project.provide("pageUrl", pages.url);
  project.provide("serviceUrl", service.url);
  return async () => {
    await pages.stop();
    await service.stop();
    await rm(outDir, { recursive: true, force: true });
  };
}
