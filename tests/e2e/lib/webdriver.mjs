// A small W3C WebDriver client over plain HTTP requests (node's fetch), for
// WebKitWebDriver on the loopback interface.

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? `HTTP ${status}`}: ${value?.message ?? ""}`.trim());
    this.status = status;
    this.code = value?.error;
  }
}

async function request(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let value = null;
  try {
    value = text ? JSON.parse(text).value : null;
  } catch {
    throw new WebDriverError(response.status, { error: "invalid response", message: text.slice(0, 200) });
  }
  if (!response.ok) throw new WebDriverError(response.status, value);
  return value;
}

// One element of a session.
export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  get ref() {
    return { [ELEMENT]: this.id };
  }
  #call(method, path, body) {
    return this.session.call(method, `/element/${this.id}${path}`, body);
  }
  click() {
    return this.#call("POST", "/click", {});
  }
  text() {
    return this.#call("GET", "/text");
  }
  attribute(name) {
    return this.#call("GET", `/attribute/${encodeURIComponent(name)}`);
  }
  property(name) {
    return this.#call("GET", `/property/${encodeURIComponent(name)}`);
  }
  css(name) {
    return this.#call("GET", `/css/${encodeURIComponent(name)}`);
  }
  enabled() {
    return this.#call("GET", "/enabled");
  }
  clear() {
    return this.#call("POST", "/clear", {});
  }
  type(text) {
    return this.#call("POST", "/value", { text });
  }
  async find(xpath) {
    const value = await this.#call("POST", "/element", { using: "xpath", value: xpath });
    return new Element(this.session, value[ELEMENT]);
  }
  async findAll(xpath) {
    const values = await this.#call("POST", "/elements", { using: "xpath", value: xpath });
    return values.map((v) => new Element(this.session, v[ELEMENT]));
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  // Starts a browser session; `capabilities` go under alwaysMatch.
  static async create(base, capabilities) {
    const value = await request(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId, value.capabilities);
  }

  call(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  delete() {
    return request(this.base, "DELETE", `/session/${this.id}`);
  }

  // Runs `script` (a function body) in the page with `args`; element
  // arguments are passed as elements, element results come back as Element.
  async execute(script, ...args) {
    const value = await this.call("POST", "/execute/sync", {
      script,
      args: args.map((a) => (a instanceof Element ? a.ref : a)),
    });
    return this.#wrap(value);
  }

  #wrap(value) {
    if (Array.isArray(value)) return value.map((v) => this.#wrap(v));
    if (value && typeof value === "object" && ELEMENT in value) return new Element(this, value[ELEMENT]);
    return value;
  }

  async find(xpath) {
    const value = await this.call("POST", "/element", { using: "xpath", value: xpath });
    return new Element(this, value[ELEMENT]);
  }

  async findAll(xpath) {
    const values = await this.call("POST", "/elements", { using: "xpath", value: xpath });
    return values.map((v) => new Element(this, v[ELEMENT]));
  }

  // Moves the mouse pointer to the middle of `element`, as a user does
  // before clicking; the pointer stays there.
  moveTo(element) {
    return this.call("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", duration: 0, origin: element.ref, x: 0, y: 0 }],
        },
      ],
    });
  }

  // Moves the mouse pointer to the point (x, y) of the window's viewport,
  // by way of the point beside it, so that the page sees a move even where
  // the driver has the pointer there already (a click moves it without the
  // driver's knowledge).
  moveToPoint(x, y) {
    const move = (to) => ({ type: "pointerMove", duration: 0, origin: "viewport", ...to });
    return this.call("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [move({ x: x + 1, y: y + 1 }), move({ x, y })],
        },
      ],
    });
  }

  // The page as a PNG image.
  async screenshot() {
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }

  windowHandles() {
    return this.call("GET", "/window/handles");
  }

  title() {
    return this.call("GET", "/title");
  }
}
