// Drives headless Chromium through the desktop panel of a running node and holds what the page
// shows against the daemon's own answers. Run by panel_test.sh with, in the environment:
//   PANEL_URL   the panel's origin as `tavrin desktop` printed it
//   CHROMIUM    the browser;  PROFILE_DIR  a fresh profile folder;  BROWSER_PID_FILE  for clean-up
//   TAVRIN      the program, with TAVRIN_SOCKET_PATH naming the node's control socket
//   DAEMON_PID  that node's `tavrin up`, which is interrupted at the end
//   DESKTOP_PID the running `tavrin desktop`, replaced by one this starts on the same address,
//               whose process id goes to DESKTOP2_PID_FILE and whose output to DESKTOP2_LOG
//   OUT_DIR     where the screenshots go
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { Browser } from './cdp.mjs';

const env = (name) => process.env[name] || fail(`${name} is not set`);
const PANEL = env('PANEL_URL');
const OUT_DIR = env('OUT_DIR');

function fail(message) {
  throw new Error(message);
}

function cli(...args) {
  return execFileSync(env('TAVRIN'), args, { encoding: 'utf8', timeout: 15000 });
}
const cliJSON = (what) => JSON.parse(cli(what, '--json'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, seconds, what) {
  const deadline = Date.now() + seconds * 1000;
  while (!check()) {
    if (Date.now() > deadline) fail(`${what} not seen within ${seconds}s`);
    await sleep(100);
  }
}

// Everything the panel shows, as text, read from the rendered document. A table that has no
// rows stands for the line shown in its place.
const READ_PANEL = `(() => {
  const text = (id) => document.getElementById(id)?.textContent.trim() ?? null;
  const table = (id) => {
    const rows = [...(document.getElementById(id)?.querySelectorAll('tr') ?? [])]
      .map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim()))
      .filter((cells) => cells.length > 0);
    return rows.length > 0 ? rows : text(id);
  };
  return {
    state: text('state'), ip: text('ip'), server: text('server'), endpoint: text('endpoint'),
    relay: text('relay'), peerCount: text('peerCount'), footer: text('footer'),
    map: document.getElementById('map')?.innerText ?? '', peers: table('peers'), routes: table('routes'),
  };
})()`;

const show = (v) => (v === undefined || v === null || v === '' ? '-' : String(v));

// What the page must show for these daemon answers. The round trip changes with every probe, so
// only its form is checked once it is known; of the map, that it names this node and the first
// five peers.
function expectedPanel(status, peers, routes, footer) {
  return {
    state: status.connected ? 'Conectado' : 'Desconectado',
    ip: show(status.ip),
    server: show(status.server),
    endpoint: show(status.public_endpoint),
    relay: status.relay_connected ? 'conectado' : 'no conectado',
    peerCount: `${peers.length} ${peers.length === 1 ? 'peer' : 'peers'}`,
    footer,
    map: peers.length ? [show(status.ip), ...peers.slice(0, 5).map((p) => show(p.name))] : ['Sin peers visibles'],
    peers: peers.length
      ? peers.map((p) => [show(p.name), show(p.ip), show(p.path), p.rtt ? 'RTT' : '-'])
      : 'No hay nodos conectados en este momento.',
    routes: routes.length
      ? routes.map((r) => [show(r.prefix), show(r.via), r.active ? 'activa' : 'inactiva'])
      : 'Sin daemon o sin rutas activas.',
  };
}

// The page's text in the form of expectedPanel's: round trips as 'RTT' and the map as the
// wanted words it contains.
function comparable(shown, want) {
  const rtt = (t) => (/^[0-9.]+(µs|ms)$/.test(t) ? 'RTT' : t);
  return {
    ...shown,
    map: want.map.filter((word) => shown.map.includes(word)),
    peers: Array.isArray(shown.peers) ? shown.peers.map(([n, ip, path, t]) => [n, ip, path, rtt(t)]) : shown.peers,
  };
}

async function waitForState(page, want, seconds) {
  const deadline = Date.now() + seconds * 1000;
  let shown;
  while (Date.now() < deadline) {
    shown = await page.evaluate(READ_PANEL);
    if (shown.state === want) return shown;
    await sleep(100);
  }
  fail(`the panel did not show '${want}' within ${seconds}s: ${JSON.stringify(shown)}`);
}

// The page refreshes every 5 s and the daemon's figures move between two reads: the page must
// agree with the daemon within a few refreshes.
async function expectPanelMatchesDaemon(page, footer) {
  let want;
  let got;
  for (let attempt = 0; attempt < 4; attempt++) {
    want = expectedPanel(cliJSON('status'), cliJSON('peers'), cliJSON('routes'), footer);
    got = comparable(await page.evaluate(READ_PANEL), want);
    if (JSON.stringify(got) === JSON.stringify(want)) return got;
    await page.click('#refresh');
    await sleep(1500);
  }
  fail(`the panel shows ${JSON.stringify(got, null, 1)}\nthe daemon says ${JSON.stringify(want, null, 1)}`);
}

// Every console message, log entry, uncaught exception and policy violation of one page.
function collectConsole(page, label) {
  const seen = { messages: [], violations: [], exceptions: [] };
  const note = (line) => {
    seen.messages.push(line);
    process.stderr.write(`[${label} console] ${line}\n`);
  };
  page.on('Runtime.consoleAPICalled', (e) => note(`${e.type}: ${e.args.map((a) => a.value ?? a.description).join(' ')}`));
  page.on('Log.entryAdded', ({ entry }) => note(`${entry.level} (${entry.source}): ${entry.text}`));
  page.on('Runtime.exceptionThrown', ({ exceptionDetails: d }) => {
    seen.exceptions.push(d.exception?.description ?? d.text);
    note(`exception: ${d.exception?.description ?? d.text}`);
  });
  page.on('Runtime.bindingCalled', ({ name, payload }) => {
    if (name === 'tavrinTestViolation') seen.violations.push(payload);
  });
  seen.cspMessages = () => seen.messages.filter((m) => /Content[ -]Security[ -]Policy/i.test(m));
  return seen;
}

// The report of every violation the document sees, from a script of the test's own that the
// page's policy does not govern.
async function watchViolations(page) {
  await page.send('Runtime.addBinding', { name: 'tavrinTestViolation' });
  await page.send('Page.addScriptToEvaluateOnNewDocument', {
    source: `document.addEventListener('securitypolicyviolation', (e) =>
      tavrinTestViolation(e.violatedDirective + ' blocked ' + (e.blockedURI || 'inline')));`,
  });
}

// A page of another origin (another loopback port) that tries to read the panel's status and to
// disconnect the daemon in every way a page may send those requests.
const ATTACK_PAGE = (panel) => `<!doctype html><title>elsewhere</title><script>
const panel = ${JSON.stringify(panel)};
const tries = {
  read: () => fetch(panel + '/api/status'),
  readNoCors: () => fetch(panel + '/api/status', { mode: 'no-cors' }),
  readCredentials: () => fetch(panel + '/api/status', { credentials: 'include' }),
  down: () => fetch(panel + '/api/down', { method: 'POST' }),
  downNoCors: () => fetch(panel + '/api/down', { method: 'POST', mode: 'no-cors', body: '{}' }),
  downWithHeader: () => fetch(panel + '/api/down', { method: 'POST', headers: { 'X-Tavrin-CSRF': 'x' } }),
};
window.attackResults = (async () => {
  const out = {};
  for (const [name, attempt] of Object.entries(tries)) {
    try {
      const r = await attempt();
      out[name] = { type: r.type, status: r.status, body: await r.text() };
    } catch (e) {
      out[name] = { error: String(e) };
    }
  }
  return out;
})();
</script>`;

async function serveAttackPage() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(ATTACK_PAGE(PANEL));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function expectForeignPageGetsNothing(browser) {
  const server = await serveAttackPage();
  try {
    const page = await browser.newPage();
    collectConsole(page, 'elsewhere');
    const origin = `http://127.0.0.1:${server.address().port}`;
    await page.navigate(`${origin}/`);
    const results = await page.evaluate('window.attackResults');
    for (const [name, r] of Object.entries(results)) {
      // A failed fetch or an opaque reply: nothing of the panel's answer reaches the page.
      const unreadable = r.error !== undefined || (r.type === 'opaque' && r.status === 0 && r.body === '');
      if (!unreadable) fail(`the page at ${origin} read the panel's reply to '${name}': ${JSON.stringify(r)}`);
    }
    await page.send('Page.close');
    process.stderr.write(`foreign page results: ${JSON.stringify(results)}\n`);
  } finally {
    server.close();
  }
  const status = cliJSON('status');
  if (!status.connected) fail(`a foreign page disconnected the daemon: ${JSON.stringify(status)}`);
}

// `tavrin desktop` stopped and started again on the same address (its last connections may
// hold the port for a moment).
async function restartPanel() {
  process.kill(Number(env('DESKTOP_PID')), 'SIGTERM');
  const log = env('DESKTOP2_LOG');
  for (let attempt = 0; attempt < 20; attempt++) {
    const fd = openSync(log, 'w');
    const proc = spawn(env('TAVRIN'), ['desktop', '--listen', new URL(PANEL).host, '--no-open'], {
      stdio: ['ignore', fd, fd],
    });
    closeSync(fd);
    writeFileSync(env('DESKTOP2_PID_FILE'), `${proc.pid}\n`);
    proc.unref();
    const printed = () => readFileSync(log, 'utf8').includes(`tavrin desktop panel: ${PANEL}\n`);
    await until(() => printed() || proc.exitCode !== null, 10, 'the restarted panel');
    if (printed()) return;
    await sleep(250);
  }
  fail(`tavrin desktop did not start again on ${PANEL}: ${readFileSync(log, 'utf8')}`);
}

async function main() {
  const browser = Browser.launch(env('CHROMIUM'), env('PROFILE_DIR'), process.env.BROWSER_PID_FILE);
  try {
    const page = await browser.newPage();
    const seen = collectConsole(page, 'panel');
    await watchViolations(page);
    const downReplies = [];
    await page.send('Network.enable');
    page.on('Network.responseReceived', ({ response }) => {
      if (new URL(response.url).pathname === '/api/down') downReplies.push(response.status);
    });
    await page.viewport(1280, 900);
    await page.navigate(`${PANEL}/`);
    if (await page.evaluate('document.documentElement.lang') !== 'es') fail('the page is not in Spanish');
    await waitForState(page, 'Conectado', 20);
    const footer = `${cli('version').trim()} · socket ${env('TAVRIN_SOCKET_PATH')}`;
    const shown = await expectPanelMatchesDaemon(page, footer);
    if (!Array.isArray(shown.peers)) fail('the panel was checked without a peer');
    await page.screenshot(`${OUT_DIR}/desktop-panel.png`);

    // A narrow window puts everything in one column: nothing may stick out sideways.
    await page.viewport(480, 900);
    await sleep(300);
    const overflow = await page.evaluate('document.documentElement.scrollWidth - document.documentElement.clientWidth');
    await page.screenshot(`${OUT_DIR}/desktop-panel-narrow.png`);
    if (overflow > 0) fail(`in a 480 px window the page is ${overflow} px too wide`);
    await page.viewport(1280, 900);

    await expectForeignPageGetsNothing(browser);
    await expectPanelMatchesDaemon(page, footer);

    // A panel started again has a token of its own: the page still open from the earlier run
    // cannot disconnect the daemon until it is reloaded.
    await restartPanel();
    await page.click('#down');
    await until(() => downReplies.length === 1, 10, 'the reply to the stale page\'s disconnect');
    if (downReplies[0] !== 403) fail(`the stale page's disconnect was answered ${downReplies[0]}, not 403`);
    if (!cliJSON('status').connected) fail('the stale page disconnected the daemon');
    await page.navigate(`${PANEL}/`);
    await waitForState(page, 'Conectado', 20);

    await page.click('#down');
    await waitForState(page, 'Desconectado', 20);
    if (downReplies[1] !== 200) fail(`the disconnect was answered ${downReplies[1]}, not 200`);
    const paused = cliJSON('status');
    if (paused.connected !== false) fail(`the panel shows Desconectado but the daemon says ${JSON.stringify(paused)}`);
    await expectPanelMatchesDaemon(page, footer);

    cli('connect');
    await waitForState(page, 'Conectado', 45);

    // The daemon stops: the panel says so and shows nothing left over from it.
    process.kill(Number(env('DAEMON_PID')), 'SIGINT');
    const want = { ...expectedPanel({}, [], [], footer), state: 'Daemon no disponible' };
    const gone = comparable(await waitForState(page, want.state, 30), want);
    if (JSON.stringify(gone) !== JSON.stringify(want)) {
      fail(`without the daemon the panel shows ${JSON.stringify(gone, null, 1)}\nnot ${JSON.stringify(want, null, 1)}`);
    }

    if (seen.exceptions.length) fail(`the panel's script threw: ${seen.exceptions.join('; ')}`);
    if (seen.violations.length || seen.cspMessages().length) {
      fail(`the panel broke its Content-Security-Policy: ${[...seen.violations, ...seen.cspMessages()].join('; ')}`);
    }
    // The watch itself: an element the policy forbids must be reported.
    await page.evaluate(`document.body.appendChild(Object.assign(document.createElement('img'), { src: '${PANEL}/probe.png' })); true`);
    await until(() => seen.violations.some((v) => v.startsWith('img-src')), 5, 'the report of a forbidden image');
  } finally {
    await browser.close();
  }
}

main().then(
  () => console.log('panel checks passed'),
  (e) => {
    console.log(`FAIL: ${e.message}`);
    process.exitCode = 1;
  },
);
