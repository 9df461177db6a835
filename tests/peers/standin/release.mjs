// The release store: a static object-storage folder that serves whatever
// files the test laid out (and signed) under its own folder, as the store's
// public HTTPS endpoint does: releases/latest/manifest.json and
// updater.json with their ".sig" files, and releases/v<version>/<file>.
//
// State: `root` (the folder that stands for the bucket; nothing is served
// until it is set), `chunked` (answer without a Content-Length, as a store
// streaming a large object may).
import { readFileSync, statSync } from "node:fs";
import { join, normalize } from "node:path";

const initialState = () => ({ root: null, chunked: false });

function serveFile(req, { state }) {
  if (!state.root) return { status: 404, body: "NoSuchBucket" };
  const relative = normalize(decodeURIComponent(req.path)).replace(/^\/+/, "");
  if (relative.startsWith("..")) return { status: 403, body: "AccessDenied" };
  const file = join(state.root, relative);
  try {
    if (!statSync(file).isFile()) return { status: 404, body: "NoSuchKey" };
  } catch {
    return { status: 404, body: "NoSuchKey" };
  }
  const body = readFileSync(file);
  const headers = { "content-type": "application/octet-stream" };
  if (state.chunked) headers["transfer-encoding"] = "chunked";
  else headers["content-length"] = String(body.length);
  return { status: 200, headers, body };
}

export const releaseStandins = {
  release: () => ({
    initialState,
    cors: { allowOrigin: () => null },
    routes: [{ method: "GET", path: /\/releases\/.+/, handle: serveFile }],
  }),
};
