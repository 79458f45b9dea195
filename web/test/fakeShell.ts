// A stand-in for the script interface that the application shell injects
// into the page. The real bridge module runs on top of it: commands are
// answered by name, with answers the test controls, and events can be sent
// to whatever listens.

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A handler result that makes the command reject with this value. */
export class Rejection {
  constructor(readonly value: unknown) {}
}
export const reject = (value: unknown) => new Rejection(value);

/** The JSON text a failed page command rejects with. */
export function uiError(summary: string, details = summary, extra: Args = {}): Rejection {
  return reject(JSON.stringify({ code: "some_code", summary, details, ...extra }));
}

export interface Call {
  cmd: string;
  args: Args;
  options: unknown;
  argCount: number;
}

export class FakeShell {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private callbacks = new Map<number, (value: unknown) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private nextId = 1;
  unregistered: Array<{ event: string; eventId: number }> = [];

  constructor() {
    this.on("plugin:event|listen", (args: Args) => {
      const eventId = this.nextId++;
      this.listeners.set(eventId, { event: String(args.event), handler: Number(args.handler) });
      return eventId;
    });
    this.on("plugin:event|unlisten", (args: Args) => {
      this.listeners.delete(Number(args.eventId));
      return null;
    });
    this.on("plugin:opener|open_url", () => null);
  }

  /** Answers a command: a value, a Rejection, a promise, or a function of the arguments. */
  on(cmd: string, answer: unknown): this {
    this.handlers.set(cmd, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  /** Makes every call of a command wait for a deferred answer the test settles. */
  hold(cmd: string): Deferred[] {
    const pending: Deferred[] = [];
    this.on(cmd, () => {
      const d = deferred();
      pending.push(d);
      return d.promise;
    });
    return pending;
  }

  callsOf(cmd: string): Args[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  emit(event: string, payload: unknown) {
    for (const [id, listener] of this.listeners) {
      if (listener.event === event) {
        this.callbacks.get(listener.handler)?.({ event, id, payload });
      }
    }
  }

  install() {
    const internals = {
      invoke: (...params: unknown[]): Promise<unknown> => {
        const [cmd, args, options] = params as [string, Args, unknown];
        this.calls.push({ cmd, args, options, argCount: params.length });
        const handler = this.handlers.get(cmd);
        if (!handler) return Promise.reject(`Command ${cmd} not found`);
        let result: unknown;
        try {
          result = handler(args);
        } catch (error) {
          return Promise.reject(error);
        }
        return Promise.resolve(result).then((answer) => {
            if (answer instanceof Rejection) throw answer.value;
            return answer === undefined ? null : answer;
          });
      },
      transformCallback: (callback: (value: unknown) => void, once?: boolean): number => {
        const id = this.nextId++;
        this.callbacks.set(id, (value) => {
          if (once) this.callbacks.delete(id);
          callback(value);
        });
        return id;
      },
    };
    window.__VLR_INTERNALS__ = internals;
    window.__VLR_EVENT_INTERNALS__ = {
      unregisterListener: (event: string, eventId: number) => {
        this.unregistered.push({ event, eventId });
        const listener = this.listeners.get(eventId);
        if (listener) this.callbacks.delete(listener.handler);
      },
    };
    return this;
  }
}

export function installShell(): FakeShell {
  return new FakeShell().install();
}

/** Takes the script interface away again, as if the page ran without the shell. */
export function removeShell() {
  delete window.__VLR_INTERNALS__;
  delete window.__VLR_EVENT_INTERNALS__;
}
