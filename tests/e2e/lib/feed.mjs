// A loopback update feed over HTTPS: a throw-away certificate authority and
// server certificate (openssl), a throw-away minisign key, and a server that
// offers one release signed with that key.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

function run(program, args, options = {}) {
  execFileSync(program, args, { stdio: ["ignore", "ignore", "pipe"], ...options });
}

// A certificate authority and a certificate for 127.0.0.1 that it signs,
// written into `dir`. Returns the file names.
export function makeTestCa(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const p = (name) => path.join(dir, name);
  fs.writeFileSync(
    p("server.ext"),
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" +
      "subjectAltName=IP:127.0.0.1,DNS:localhost\n",
  );
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  run("openssl", ["req", "-x509", ...ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
    "-subj", "/CN=Vellmoor Plugins test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign"]);
  run("openssl", ["req", ...ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"]);
  run("openssl", ["x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
    "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")]);
  return { ca: p("ca.pem"), cert: p("server.pem"), key: p("server.key") };
}

// A minisign key pair without a password in `dir`.
export function makeMinisignKey(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const publicFile = path.join(dir, "update.pub");
  const secretFile = path.join(dir, "update.key");
  run("minisign", ["-G", "-f", "-W", "-p", publicFile, "-s", secretFile]);
  return {
    publicFile,
    secretFile,
    // What the program holds as its update key: the public-key file in Base64.
    publicBase64: fs.readFileSync(publicFile).toString("base64"),
  };
}

// The minisign signature file of `file`, with `trustedComment`.
export function signFile(key, file, trustedComment) {
  const signature = `${file}.minisig`;
  run("minisign", ["-S", "-s", key.secretFile, "-m", file, "-x", signature, "-t", trustedComment]);
  return fs.readFileSync(signature, "utf8");
}

// Serves /updates/latest.json and the package of the release set by
// `offer({version, file, signature})` over HTTPS on 127.0.0.1. While
// `stall(true)` holds, a request for the feed is taken and never answered;
// `stalled()` lists those requests, oldest first, each as whether its client
// has closed the connection since.
export async function startFeedServer(tls) {
  let release = null;
  let stalling = false;
  const held = [];
  const server = https.createServer(
    { cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) },
    (req, res) => {
      const url = new URL(req.url, "https://127.0.0.1");
      if (url.pathname === "/updates/latest.json" && stalling) {
        const request = { closed: false };
        res.on("close", () => {
          request.closed = true;
        });
        held.push(request);
      } else if (url.pathname === "/updates/latest.json" && release) {
        const document = {
          version: release.version,
          notes: `Release ${release.version}`,
          pub_date: "2026-03-01T08:00:00Z",
          platforms: {
            "linux-x86_64-appimage": {
              url: `https://127.0.0.1:${server.address().port}/download/Vellmoor_Plugins-${release.version}.AppImage`,
              signature: Buffer.from(release.signature).toString("base64"),
            },
          },
        };
        res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(document));
      } else if (url.pathname.startsWith("/download/") && release) {
        const data = fs.readFileSync(release.file);
        res.writeHead(200, { "content-type": "application/octet-stream", "content-length": data.length }).end(data);
      } else if (url.pathname === "/updates/latest.json") {
        res.writeHead(204).end();
      } else {
        res.writeHead(404).end();
      }
    },
  );
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `https://127.0.0.1:${server.address().port}/updates/latest.json`,
    offer(next) {
      release = next;
    },
    stall(on) {
      stalling = on;
    },
    stalled: () => held.map((r) => r.closed),
    stop: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
