// Shared pieces of the page tests: a loopback server for dist/, headless
// Chromium, and a page wrapper around the fake bridge.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
// Pictures the tests keep go into the build tree (CMake says which), never the sources.
export const artifacts = process.env.VELLORA_ARTIFACTS_DIR ?? path.join(root, 'build/artifacts/frontend');
const dist = path.join(root, 'dist');
const fakeBridge = path.join(here, 'fake_bridge.js');

export const fixture = (name) => JSON.parse(fs.readFileSync(path.join(here, 'fixtures', name), 'utf8'));
// The program's own English document, so the tests check the texts it shows;
// the small Turkish fixture exercises the fall-back to English.
export const EN = JSON.parse(fs.readFileSync(path.join(root, 'src/shell/locales/en.json'), 'utf8'));
export const TR = fixture('tr.json');

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

/** Serves the three page files on 127.0.0.1 and nothing else. */
export async function startServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    const file = name === '/' ? '/index.html' : name;
    if (!['/index.html', '/style.css', '/app.js'].includes(file)) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(path.join(dist, file), (err, body) => {
      if (err) res.writeHead(500).end(String(err));
      else res.writeHead(200, { 'content-type': TYPES[path.extname(file)], 'cache-control': 'no-store' }).end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  const executablePath = process.env.VELLORA_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(executablePath)) throw new Error(`${executablePath} is missing: run scripts/setup`);
  // Playwright gives every launch a fresh, temporary user-data folder.
  return chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--font-render-hinting=none'],
  });
}

/** One browser and one server for a test file. */
export function suite(nodeTest) {
  const env = {};
  nodeTest.before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  nodeTest.after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return {
    /** Opens the page with a fresh fake backend and waits until start-up is done. */
    open: (opts) => openPage(env.browser, env.server.url, opts),
  };
}

const T0 = Date.UTC(2025, 0, 1, 9, 0, 0);

export async function openPage(browser, url, { setup = {}, colorScheme = 'dark', waitForStart = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 460, height: 640 }, colorScheme, deviceScaleFactor: 2 });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.addInitScript((s) => { window.__fakeSetup = s; }, { locales: { en: EN, tr: TR }, ...setup });
  await page.addInitScript({ path: fakeBridge });
  // Time stands still unless a test moves it, so timers fire exactly when asked.
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(T0 + 60_000);
  await page.goto(url);
  const p = new PageDriver(page, context, pageErrors);
  if (waitForStart) await p.until(() => window.__fake.calls.some((c) => c.cmd === 'onboarding_status'));
  await p.settle();
  return p;
}

export class PageDriver {
  constructor(page, context, pageErrors) {
    this.page = page;
    this.context = context;
    this.pageErrors = pageErrors;
  }

  close() { return this.context.close(); }

  /** Polls a page predicate from Node (the page's own timers are frozen); the
   * deadline only matters when the predicate never holds, so it is generous. */
  async until(fn, arg, timeout = 30_000) {
    const end = Date.now() + timeout;
    for (;;) {
      if (await this.page.evaluate(fn, arg)) return;
      if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  /** Lets answered commands run on: each evaluate is a task, so microtasks drain. */
  async settle() {
    await this.page.evaluate(() => 0);
  }

  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  /** Commands called so far, optionally of one name: [{cmd, args}] or [args]. */
  calls(cmd) {
    return this.page.evaluate((c) => (c ? window.__fake.callsOf(c) : window.__fake.calls), cmd);
  }

  async commandNames() {
    return (await this.calls()).map((c) => (c.cmd === 'listen' ? `listen ${c.args.event}` : c.cmd));
  }

  clearCalls() { return this.page.evaluate(() => { window.__fake.calls.length = 0; }); }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
    await this.settle();
  }

  /** Changes the fake backend's state: fn(be) runs in the page. */
  async backend(fn, arg) {
    await this.page.evaluate(`(${fn})(window.__fake.be, ${JSON.stringify(arg)})`);
  }

  /** Replaces a command's handler; fn(args) runs in the page (no closures). */
  async handle(cmd, fn) {
    await this.page.evaluate(([c, src]) => { window.__fake.handlers[c] = (0, eval)(`(${src})`); }, [cmd, String(fn)]);
  }

  /** Makes a command fail with the given error text. */
  fail(cmd, message) {
    return this.handle(cmd, `() => { throw ${JSON.stringify(message)}; }`);
  }

  hold(cmd) { return this.page.evaluate((c) => window.__fake.hold(c), cmd); }

  async release(cmd, outcome) {
    await this.page.evaluate(([c, o]) => window.__fake.release(c, o ?? {}), [cmd, outcome]);
    await this.settle();
  }

  text(selector) { return this.page.locator(selector).innerText(); }
  value(selector) { return this.page.locator(selector).inputValue(); }
  attr(selector, name) { return this.page.locator(selector).getAttribute(name); }
  hidden(selector) { return this.page.locator(selector).evaluate((n) => n.closest('[hidden]') !== null); }
  hasClass(selector, cls) { return this.page.locator(selector).evaluate((n, c) => n.classList.contains(c), cls); }

  async click(selector) {
    await this.page.locator(selector).click();
    await this.settle();
  }

  /** The error line's text, or null while it is hidden. */
  async errorLine() {
    return (await this.hidden('#error')) ? null : this.text('#error');
  }

  /** The error line's text once it shows. A UI error from a rejected promise
   * that nothing handled comes in a task of its own, which may run after the
   * action has settled. */
  async shownError() {
    await this.until(() => document.getElementById('error').closest('[hidden]') === null);
    return this.text('#error');
  }
}
