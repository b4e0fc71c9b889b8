// A small DevTools-protocol client: Chromium started with --remote-debugging-pipe reads
// NUL-terminated JSON commands on its descriptor 3 and answers on 4, so no WebSocket is needed.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--remote-debugging-pipe',
];

export class Browser {
  // pidFile lets the caller's clean-up end the browser's process group if this process dies.
  static launch(executable, userDataDir, pidFile) {
    const proc = spawn(executable, [...FLAGS, `--user-data-dir=${userDataDir}`, 'about:blank'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
      detached: true,
    });
    if (pidFile) writeFileSync(pidFile, `${proc.pid}\n`);
    return new Browser(proc);
  }

  constructor(proc) {
    this.proc = proc;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.stderr = '';
    this.exited = false;
    proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    proc.on('exit', (code, signal) => {
      this.exited = true;
      const err = new Error(`browser ended (${code ?? signal}): ${this.stderr}`);
      for (const { reject } of this.pending.values()) reject(err);
      this.pending.clear();
    });
    let buffered = '';
    proc.stdio[4].on('data', (chunk) => {
      buffered += chunk.toString('utf8');
      let end;
      while ((end = buffered.indexOf('\0')) >= 0) {
        this.dispatch(JSON.parse(buffered.slice(0, end)));
        buffered = buffered.slice(end + 1);
      }
    });
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const call = this.pending.get(msg.id);
      if (!call) return;
      this.pending.delete(msg.id);
      if (msg.error) call.reject(new Error(`${call.method}: ${msg.error.message}`));
      else call.resolve(msg.result);
      return;
    }
    for (const fn of this.listeners.get(`${msg.sessionId ?? ''}:${msg.method}`) ?? []) fn(msg.params);
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.exited) return Promise.reject(new Error(`browser ended: ${this.stderr}`));
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.proc.stdio[3].write(`${JSON.stringify(msg)}\0`);
    });
  }

  on(sessionId, method, fn) {
    const key = `${sessionId ?? ''}:${method}`;
    if (!this.listeners.has(key)) this.listeners.set(key, []);
    this.listeners.get(key).push(fn);
  }

  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await Promise.all(['Page.enable', 'Runtime.enable', 'Log.enable'].map((m) => page.send(m)));
    return page;
  }

  async close() {
    if (this.exited) return;
    const ended = new Promise((resolve) => this.proc.once('exit', resolve));
    this.send('Browser.close').catch(() => {});
    const timer = setTimeout(() => process.kill(-this.proc.pid, 'SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }
}

export class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  send(method, params = {}) { return this.browser.send(method, params, this.sessionId); }

  on(method, fn) { this.browser.on(this.sessionId, method, fn); }

  async navigate(url, seconds = 20) {
    let timer;
    const loaded = new Promise((resolve, reject) => {
      this.on('Page.loadEventFired', resolve);
      timer = setTimeout(() => reject(new Error(`${url} did not finish loading within ${seconds}s`)), seconds * 1000);
    });
    loaded.catch(() => {});  // awaited below: a timeout before then is not an unhandled rejection
    try {
      const { errorText } = await this.send('Page.navigate', { url });
      if (errorText) throw new Error(`cannot load ${url}: ${errorText}`);
      await loaded;
    } finally {
      clearTimeout(timer);
    }
  }

  // The value of an expression run in the page (a promise is awaited).
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression, returnByValue: true, awaitPromise: true,
    });
    if (exceptionDetails) {
      throw new Error(`page threw: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
  }

  // A mouse click at the element's centre, as a person would give it: an element that is
  // hidden or covered does not get it.
  async click(selector) {
    const box = await this.evaluate(`(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      if (!el) return 'missing';
      el.scrollIntoView({ block: 'center', inline: 'center' });
      const r = el.getBoundingClientRect();
      const x = r.x + r.width / 2, y = r.y + r.height / 2;
      if (r.width === 0 || r.height === 0) return 'not displayed';
      if (!el.contains(document.elementFromPoint(x, y))) return 'covered by another element';
      return { x, y };
    })()`);
    if (typeof box === 'string') throw new Error(`cannot click ${selector}: ${box}`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  }

  async viewport(width, height) {
    this.size = { width, height };
    await this.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
  }

  // The whole page: the window is made as tall as the page first, so that no scroll bar takes
  // width from the layout that is pictured.
  async screenshot(path) {
    const window = this.size;
    for (let round = 0; round < 2; round++) {
      const { cssContentSize } = await this.send('Page.getLayoutMetrics');
      const height = Math.max(window.height, Math.ceil(cssContentSize.height));
      await this.send('Emulation.setDeviceMetricsOverride', { ...window, height, deviceScaleFactor: 1, mobile: false });
    }
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(path, Buffer.from(data, 'base64'));
    await this.viewport(window.width, window.height);
  }
}
