// The status page in a real browser (Debian's Chromium, driven by playwright-core): the real
// tamiro-native with the page on, tamiro-sim as the game and a model stand-in served here.
// The page must show what happens within a second of it happening, keep a saved setting across
// a reload, show a bad value's error by its field, and never carry a key.
//
// Run by CTest with TAMIRO_BINARY and TAMIRO_SIM_BINARY set; CHROMIUM names the browser
// (default /usr/bin/chromium); TAMIRO_SCREENSHOT, when set, is where a picture of the page goes.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, existsSync} from 'node:fs';
import http from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

const binary = process.env.TAMIRO_BINARY;
const simBinary = process.env.TAMIRO_SIM_BINARY;
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
const secret = 'sk-status-page-test-SECRET-41';
// How soon the page must show what happened.
const kShown = 1000;
// How long the start-up steps of the rig may take (the program, the browser, the game's join).
const kStartUp = 20000;

const question = 'кто рядом?';
const finalText = 'Рядом корова, овца и житель.';
const failingQuestion = 'а теперь сломайся';

let dir, service, model, browser, context, page, port, sim;
const traffic = [];  // every body the browser received, and every request it sent

// The model stand-in: the first call asks for one action, the call with its result answers.
function startModel() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const messages = JSON.parse(body).messages;
        const last = messages[messages.length - 1];
        if (last.content === failingQuestion) {
          res.writeHead(500);
          res.end();
          return;
        }
        const message = last.role === 'tool'
          ? {role: 'assistant', content: finalText}
          : {role: 'assistant', content: null, tool_calls: [{
              id: 'call_1', type: 'function',
              function: {name: 'tamiro_action', arguments: JSON.stringify({action: 'nearby', arguments: {}})},
            }]};
        res.writeHead(200, {'Content-Type': 'application/json'});
        res.end(JSON.stringify({choices: [{index: 0, message, finish_reason: 'stop'}]}));
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Resolves with the first match of `pattern` in what `read` returns, polled until `ms` pass.
async function until(read, pattern, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const m = read().match(pattern);
    if (m) return m;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${ms} ms; have:\n${read()}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function logText() {
  const file = path.join(dir, 'tamiro.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

function startSim() {
  const child = spawn(simBinary, [`127.0.0.1:${port}`], {stdio: ['pipe', 'pipe', 'pipe']});
  child.out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { child.out += d; });
  return child;
}

before(async () => {
  assert.ok(binary && simBinary, 'TAMIRO_BINARY and TAMIRO_SIM_BINARY must name the programs');
  dir = mkdtempSync(path.join(tmpdir(), 'tamiro-page-'));
  model = await startModel();
  const config = {
    listen: '127.0.0.1:0',
    mic_mode: 'off',
    llm_url: `http://127.0.0.1:${model.address().port}/v1/chat/completions`,
    llm_model: 'stand-in',
    llm_key: secret,
    tts_key: secret + '-tts',
    status_page: true,
  };
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2), {mode: 0o600});
  service = spawn(binary, ['-config', path.join(dir, 'config.json')], {stdio: 'ignore', env: {...process.env, TAMIRO_LLM_KEY: ''}});
  port = Number((await until(logText, /\/connect 127\.0\.0\.1:(\d+)\/ws/, kStartUp, 'listen line'))[1]);

  browser = await chromium.launch({
    executablePath: browserPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context = await browser.newContext({viewport: {width: 1280, height: 900}});
  page = await context.newPage();
  page.on('request', (r) => traffic.push(JSON.stringify(r.headers()) + (r.postData() || '')));
  page.on('response', async (r) => {
    if (r.url().endsWith('/events')) return;  // a feed has no end; its events are read below
    try { traffic.push(await r.text()); } catch { /* gone with a reload */ }
  });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.getElementById('feed').textContent === 'live', null, {timeout: kStartUp});
});

after(async () => {
  if (sim) sim.kill('SIGKILL');
  if (browser) await browser.close();
  if (service) service.kill('SIGTERM');
  if (model) model.close();
  if (dir) rmSync(dir, {recursive: true, force: true});
});

const text = (id) => page.locator('#' + id).textContent();

test('the page shows the game joining and a question with its answer and action', async () => {
  assert.equal(await text('game-connected'), 'no');
  sim = startSim();
  await until(() => sim.out, /я здесь/, kStartUp, 'greeting in the game');
  // The greeting is the last step of the join: the page has the player by then, or within a second.
  await page.waitForFunction(() => document.getElementById('game-player').textContent === 'Steve', null, {timeout: kShown});
  assert.equal(await text('game-connected'), 'yes');
  assert.equal(await text('game-encrypted'), 'yes');

  sim.stdin.write(question + '\n');
  await until(() => sim.out, new RegExp(finalText), kStartUp, 'answer in the game');
  const card = page.locator('#conversation li.question').last();
  await card.locator('.answer-text', {hasText: finalText}).waitFor({timeout: kShown});
  assert.equal(await card.locator('.q-text').textContent(), question);
  assert.equal(await card.locator('.road').textContent(), 'chat');
  assert.equal(await card.locator('.action .op').textContent(), 'nearby');
  assert.match(await card.locator('.action .result').textContent(), /minecraft:cow/);
  await card.locator('.timings').waitFor({timeout: kShown});
  assert.match(await card.locator('.timings').textContent(), /world \d+ ms · model to first text \d+ ms · model to end \d+ ms/);
  assert.equal(await text('game-world'), 'sim-world');

  // An answer that fails: the page has the error as the player read it.
  sim.stdin.write(failingQuestion + '\n');
  const told = (await until(() => sim.out, /Тамиро: API [^\n]*HTTP 500/, kStartUp, 'error in the game'))[0];
  await page.locator('#errors .error-text', {hasText: told}).waitFor({timeout: kShown});

  // The check button: the chat stand-in answers, an empty tts_url fails, recognition waits for it.
  await page.click('#check-run');
  await page.locator('#check-recognition', {hasText: 'not tried'}).waitFor({timeout: kStartUp});
  assert.match(await text('check-chat'), /^ok /);
  assert.equal(await page.getAttribute('#check-synthesis', 'class'), 'bad');

  if (process.env.TAMIRO_SCREENSHOT) await page.screenshot({path: process.env.TAMIRO_SCREENSHOT, fullPage: true});

  sim.kill('SIGTERM');
  await page.waitForFunction(() => document.getElementById('game-connected').textContent === 'no', null, {timeout: kStartUp});
});

test('a setting is saved, checked by its field, and kept across a reload', async () => {
  await page.locator('#setting-personality').waitFor();
  await page.fill('#setting-personality', 'Любит загадки.');
  await page.fill('#setting-ptt_key', '0');
  await page.click('#settings-save');
  await page.locator('#error-ptt_key .error').waitFor({timeout: kShown});
  assert.equal(await page.locator('#error-ptt_key .error').textContent(), 'invalid microphone settings');
  assert.doesNotMatch(readFileSync(path.join(dir, 'config.json'), 'utf8'), /Любит загадки/);

  await page.fill('#setting-ptt_key', '120');
  await page.fill('#setting-listen', '127.0.0.1:8799');
  await page.click('#settings-save');
  await page.locator('#settings-status', {hasText: /^Saved\./}).waitFor({timeout: kShown});
  assert.match(await text('settings-status'), /Restart the service for: listen/);
  const file = path.join(dir, 'config.json');
  const saved = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(saved.personality, 'Любит загадки.');
  assert.equal(saved.ptt_key, 120);
  assert.equal(saved.llm_key, secret);  // a key left empty on the page stays
  assert.equal(statSync(file).mode & 0o777, 0o600);

  await page.reload();
  await page.locator('#setting-personality').waitFor();
  assert.equal(await page.inputValue('#setting-personality'), 'Любит загадки.');
  assert.equal(await page.inputValue('#setting-ptt_key'), '120');
  assert.match(await text('error-listen'), /after a restart/);
  assert.equal(await page.getAttribute('#setting-llm_key', 'placeholder'), 'set: type a new one to replace it');
  assert.equal(await page.inputValue('#setting-llm_key'), '');
});

test('no key is ever in the page or its traffic', async () => {
  // The feed as a page gets it, whole, with everything this run has done.
  const feed = await page.evaluate(() => new Promise((resolve) => {
    const s = new EventSource('/events');
    const seen = [];
    s.onmessage = (m) => {
      seen.push(m.data);
      if (m.data.includes('"kind":"settings"')) {  // the last thing this run did
        s.close();
        resolve(seen.join('\n'));
      }
    };
  }));
  assert.match(feed, /"kind":"told"/);
  const everything = [await page.content(), feed, ...traffic].join('\n');
  assert.ok(!everything.includes(secret), 'a key reached the page');
  assert.ok(traffic.length > 3);
});
