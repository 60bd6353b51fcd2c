// Runs a custom block's bridge script in a fake frame and checks its message
// protocol with the parent window. Usage: node custom_bridge.mjs <bridge.js>
// Exits 0 after printing "bridge protocol: all checks passed", else 1 with
// the failed check.
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";

const source = fs.readFileSync(process.argv[2], "utf8");

// A frame: its global is the window, its parent records what it is sent.
function frame({ autoHeight = false } = {}) {
  const posted = [];
  const handlers = {};
  const style = {};
  const observers = [];
  const parent = {
    postMessage(message, target) {
      posted.push({ message: structuredClone(message), target });
    },
  };
  const documentElement = {
    scrollHeight: 120.25,
    getAttribute: (name) => (name === "data-height" && autoHeight ? "auto" : null),
    style: { setProperty: (name, value) => { style[name] = value; } },
  };
  class ResizeObserver {
    constructor(callback) { this.callback = callback; observers.push(this); }
    observe(target) { this.target = target; }
  }
  const window = {
    parent,
    addEventListener(type, handler) { (handlers[type] ??= []).push(handler); },
  };
  window.window = window;
  window.document = { documentElement };
  window.ResizeObserver = ResizeObserver;
  window.setTimeout = setTimeout;
  const context = vm.createContext(window);
  vm.runInContext(source, context, { filename: "bridge.js" });
  const fire = (type, event) => { for (const h of handlers[type] ?? []) h(event); };
  return {
    window: context,
    parent,
    posted,
    style,
    observers,
    documentElement,
    fire,
    // A message as the renderer (or someone else) sends it.
    receive: (data, from = parent) => fire("message", { source: from, data }),
    take() { return posted.splice(0).map((p) => p.message); },
  };
}

const settled = async (promise) => {
  const pending = Symbol("pending");
  const outcome = await Promise.race([
    promise.then((value) => ({ value }), (error) => ({ error })),
    new Promise((resolve) => setImmediate(() => resolve(pending))),
  ]);
  return outcome === pending ? "pending" : outcome;
};

let checks = 0;
async function check(name, body) {
  try {
    await body();
    checks++;
  } catch (error) {
    console.error(`bridge protocol: ${name}: ${error.message}`);
    process.exit(1);
  }
}

await check("hello once set up, to the parent with target *", () => {
  const f = frame();
  assert.deepEqual(f.posted, [{ message: { velmo: 1, method: "hello" }, target: "*" }]);
  const velmo = f.window.velmo;
  assert.ok(Object.isFrozen(velmo));
  assert.equal(Reflect.set(f.window, "velmo", "replaced"), false);
  assert.equal(Reflect.set(velmo, "get", () => null), false);
  assert.equal(f.window.velmo, velmo);
  assert.equal(velmo.context, null);
  assert.equal(f.observers.length, 0);
});

await check("calls carry counted ids, the method and the arguments", () => {
  const f = frame();
  f.take();
  const v = f.window.velmo;
  v.list("tasks");
  v.list("tasks", { limit: 5 });
  v.get("tasks", "a1");
  v.create("tasks", { title: "x" });
  v.update("tasks", "a1", { done: true });
  v.delete("tasks", "a1");
  v.runScript("notify");
  v.runScript("notify", { to: "b" });
  assert.deepEqual(f.take(), [
    { velmo: 1, id: 1, method: "list", args: ["tasks", {}] },
    { velmo: 1, id: 2, method: "list", args: ["tasks", { limit: 5 }] },
    { velmo: 1, id: 3, method: "get", args: ["tasks", "a1"] },
    { velmo: 1, id: 4, method: "create", args: ["tasks", { title: "x" }] },
    { velmo: 1, id: 5, method: "update", args: ["tasks", "a1", { done: true }] },
    { velmo: 1, id: 6, method: "delete", args: ["tasks", "a1"] },
    { velmo: 1, id: 7, method: "runScript", args: ["notify", {}] },
    { velmo: 1, id: 8, method: "runScript", args: ["notify", { to: "b" }] },
  ]);
});

await check("answers settle their calls by id, once", async () => {
  const f = frame();
  const v = f.window.velmo;
  const listed = v.list("tasks");
  const got = v.get("tasks", "a1");
  const other = v.get("tasks", "a2");
  f.receive({ velmo: 1, id: 99, result: "nobody asked" });
  f.receive({ velmo: 1, id: 2, result: { id: "a1" } });
  f.receive({ velmo: 1, id: 1, error: { message: "no table `tasks`", code: "not-found" } });
  f.receive({ velmo: 1, id: 1, result: "too late" });
  const answer = await settled(got);
  assert.deepEqual(answer.value, { id: "a1" });
  const refusal = await settled(listed);
  assert.ok(refusal.error, "the list call is rejected");
  assert.equal(refusal.error.message, "no table `tasks`");
  assert.equal(refusal.error.code, "not-found");
  assert.equal(await settled(other), "pending");
});

await check("only the parent's messages with velmo 1 are heard", async () => {
  const f = frame();
  const v = f.window.velmo;
  const call = v.get("tasks", "a1");
  const stranger = { postMessage() {} };
  f.receive({ velmo: 1, id: 1, result: "forged" }, stranger);
  f.receive({ velmo: "1", id: 1, result: "forged" });
  f.receive({ velmo: 2, id: 1, result: "forged" });
  f.receive({ id: 1, result: "forged" });
  f.receive(null);
  f.receive("velmo");
  f.receive({ velmo: 1, event: "context", data: { user: "forged" } }, stranger);
  assert.equal(await settled(call), "pending");
  assert.equal(v.context, null);
  assert.equal(await settled(v.ready), "pending");
  f.receive({ velmo: 1, id: 1, result: "real" });
  assert.equal((await settled(call)).value, "real");
});

await check("a context sets the theme, resolves ready once and reaches listeners", async () => {
  const f = frame();
  const v = f.window.velmo;
  const heard = [];
  const stop = v.onChange((c) => heard.push(c.user));
  const first = { user: "ann", records: [], theme: { "--vs-primary": "#112233", "--vs-font": "serif" } };
  f.receive({ velmo: 1, event: "context", data: first });
  assert.deepEqual((await settled(v.ready)).value, first);
  assert.deepEqual(v.context, first);
  assert.deepEqual(f.style, { "--vs-primary": "#112233", "--vs-font": "serif" });
  assert.equal(typeof stop, "function");
  stop();
  const second = { user: "bob" };
  f.receive({ velmo: 1, event: "context", data: second });
  assert.deepEqual(heard, ["ann"]);
  assert.deepEqual(v.context, second);
  assert.deepEqual((await settled(v.ready)).value, first);
  assert.deepEqual(f.take(), [{ velmo: 1, method: "hello" }]);
});

await check("errors and unhandled rejections are reported, cut to 1,000 code units", () => {
  const f = frame();
  f.take();
  f.fire("error", { message: "boom", error: new Error("ignored") });
  f.fire("error", { message: "", error: "thrown text" });
  f.fire("error", { message: "x".repeat(999) + "\u{1F600}" });
  f.fire("unhandledrejection", { reason: new Error("refused") });
  f.fire("unhandledrejection", { reason: "plain reason" });
  f.fire("unhandledrejection", { reason: undefined });
  const sent = f.take();
  assert.deepEqual(sent.map((m) => m.method), ["error", "error", "error", "error", "error", "error"]);
  assert.ok(sent.every((m) => m.velmo === 1 && m.args.length === 1 && m.id === undefined));
  assert.equal(sent[0].args[0], "boom");
  assert.equal(sent[1].args[0], "thrown text");
  assert.equal(sent[2].args[0].length, 1000);
  assert.equal(sent[2].args[0], "x".repeat(999) + "\u{1F600}".slice(0, 1));
  assert.equal(sent[3].args[0], "refused");
  assert.equal(sent[4].args[0], "plain reason");
  assert.equal(sent[5].args[0], "undefined");
});

await check("resize sends the height rounded up", () => {
  const f = frame();
  f.take();
  f.window.velmo.resize(99.2);
  f.window.velmo.resize(300);
  assert.deepEqual(f.take(), [
    { velmo: 1, method: "resize", args: [100] },
    { velmo: 1, method: "resize", args: [300] },
  ]);
});

await check("an auto height page reports its scroll height when it changes size", () => {
  const f = frame({ autoHeight: true });
  f.take();
  assert.equal(f.observers.length, 1);
  assert.equal(f.observers[0].target, f.documentElement);
  f.observers[0].callback([]);
  f.documentElement.scrollHeight = 640;
  f.observers[0].callback([]);
  assert.deepEqual(f.take(), [
    { velmo: 1, method: "resize", args: [121] },
    { velmo: 1, method: "resize", args: [640] },
  ]);
});

console.log(`bridge protocol: all checks passed (${checks})`);
