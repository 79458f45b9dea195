#!/usr/bin/env node
// Serves a built sample catalog (build.mjs) over HTTP on 127.0.0.1.
//
//   node examples/catalog/server.mjs CATALOG_DIR [--port N] [--download-ms N]
//
// Prints the catalog address ("http://127.0.0.1:PORT/index.json") on its first
// line of output, then serves until it is stopped. --download-ms spreads every
// package file over about that many milliseconds, so that downloads take a
// visible moment as they would from a real server (default 0: at once).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const TYPES = {
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".html": "text/html; charset=utf-8",
  ".zip": "application/zip",
  ".gz": "application/gzip",
};

const PACKAGE = /\.(zip|tar\.gz)$/;

// Starts a server for `root`. Options:
//   port        the port to listen on (0: any free one)
//   downloadMs  milliseconds over which each package file is sent
//   onRequest   called with the path of every request
// Resolves to { url, port, stop(), holdNextPackage() } (see holdNextPackage
// below).
export function startCatalogServer(root, { port = 0, downloadMs = 0, onRequest } = {}) {
  root = path.resolve(root);
  let nextHold = null;
  const server = http.createServer((req, res) => {
    const address = new URL(req.url ?? "/", "http://127.0.0.1");
    const pathname = decodeURIComponent(address.pathname);
    onRequest?.(pathname);
    const file = path.join(root, pathname);
    if (req.method !== "GET" || !file.startsWith(root + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(file, (error, data) => {
      if (error) {
        res.writeHead(404, { "content-type": "text/plain" }).end("Not found\n");
        return;
      }
      const ext = file.endsWith(".tar.gz") ? ".gz" : path.extname(file);
      res.writeHead(200, {
        "content-type": TYPES[ext] ?? "application/octet-stream",
        "content-length": data.length,
        "cache-control": "no-store",
      });
      if (nextHold && PACKAGE.test(file)) {
        sendHeld(res, data, nextHold);
        nextHold = null;
      } else if (downloadMs && PACKAGE.test(file)) {
        sendSlowly(res, data, downloadMs);
      } else {
        res.end(data);
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      const actual = server.address().port;
      resolve({
        url: `http://127.0.0.1:${actual}/index.json`,
        port: actual,
        // The next package file is sent a little at a time, and its second
        // half only after release() is called: a download that stands
        // half-done for as long as its caller needs, however fast or busy
        // the machine is. Returns { release() }.
        holdNextPackage: () => {
          nextHold = new PackageHold();
          return nextHold;
        },
        stop: () =>
          new Promise((done) => {
            server.close(() => done());
            server.closeAllConnections();
          }),
      });
    });
  });
}

// Sends `data` in ten parts spread over `ms` milliseconds.
function sendSlowly(res, data, ms) {
  const parts = 10;
  const size = Math.ceil(data.length / parts);
  let offset = 0;
  const next = () => {
    if (res.destroyed) return;
    const chunk = data.subarray(offset, offset + size);
    offset += chunk.length;
    if (offset >= data.length) {
      res.end(chunk);
    } else {
      res.write(chunk);
      setTimeout(next, ms / parts);
    }
  };
  next();
}

// A package file's second half, waiting to be released.
class PackageHold {
  released = false;
  #then = null;
  release() {
    if (this.released) return;
    this.released = true;
    this.#then?.();
  }
  whenReleased(then) {
    if (this.released) then();
    else this.#then = then;
  }
}

// Sends the first half of `data` in small parts, one every 150 ms (longer
// than the program's 100 ms between two progress events, so that each part
// can show), and the rest at once when `hold` is released.
function sendHeld(res, data, hold) {
  const part = 4096;
  const half = Math.floor(data.length / 2);
  let offset = 0;
  const rest = () => res.destroyed || res.end(data.subarray(offset));
  const next = () => {
    if (res.destroyed) return;
    if (hold.released) return rest();
    if (offset >= half) return hold.whenReleased(rest);
    const chunk = data.subarray(offset, Math.min(offset + part, half));
    offset += chunk.length;
    res.write(chunk);
    setTimeout(next, 150);
  };
  next();
}

async function main(argv) {
  const options = {};
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--port") options.port = Number(argv[++i]);
    else if (argv[i] === "--download-ms") options.downloadMs = Number(argv[++i]);
    else rest.push(argv[i]);
  }
  if (rest.length !== 1 || !fs.existsSync(path.join(rest[0], "index.json"))) {
    console.error("usage: node examples/catalog/server.mjs CATALOG_DIR [--port N] [--download-ms N]");
    process.exit(2);
  }
  const server = await startCatalogServer(rest[0], options);
  console.log(server.url);
  const stop = () => server.stop().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2));
}
